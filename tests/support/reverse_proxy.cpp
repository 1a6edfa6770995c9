#include "support/reverse_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"

namespace tesmora::testing {

namespace {

using std::chrono::milliseconds;

// A port nothing listens on now: the kernel's pick for a socket bound to
// port 0. Another program may take it before nginx binds it; the caller
// then tries another.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("reverse proxy: socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port == 0) throw std::runtime_error("reverse proxy: no free port on 127.0.0.1");
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Run as root, nginx switches its workers to the `user` of the
// configuration (nobody by default), who could not enter the test's 0700
// scratch folder to write its temp files: the workers stay the account the
// test runs as. Run as anyone else, nginx cannot switch and the directive is
// left out.
std::string userLine() {
  if (::geteuid() != 0) return {};
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = ::getgrgid(::getegid());
  if (pw == nullptr || gr == nullptr) return {};
  return fmt::format("user {} {};\n", pw->pw_name, gr->gr_name);
}

}  // namespace

std::optional<std::string> ReverseProxy::unavailable() {
  if (::access(kBinary, X_OK) == 0) return std::nullopt;
  return fmt::format("nginx is not installed ({}; scripts/install-deps.sh installs nginx-light)", kBinary);
}

ReverseProxy::ReverseProxy(int upstreamPort, milliseconds readTimeout) {
  if (auto why = unavailable()) throw std::runtime_error(*why);
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freeLoopbackPort();
    if (startOn(upstreamPort, readTimeout)) return;
  }
  throw std::runtime_error("reverse proxy: every free port picked was taken before nginx bound it\n" + errorLog());
}

ReverseProxy::~ReverseProxy() { stop(); }

std::string ReverseProxy::baseUrl() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string ReverseProxy::invoicesUrl() const { return baseUrl() + "/api/invoices"; }

std::string ReverseProxy::errorLog() const {
  auto text = tesmora::readFile(dir_.file("error.log"));
  return text ? *text : std::string();
}

bool ReverseProxy::startOn(int upstreamPort, milliseconds readTimeout) {
  const std::string& d = dir_.path();
  std::error_code ec;
  std::filesystem::remove(dir_.file("error.log"), ec);
  // proxy_pass without a URI passes the request line as the client sent it,
  // percent-encoding included.
  dir_.writeFile("nginx.conf", fmt::format(R"({user}worker_processes 1;
error_log {d}/error.log info;
pid {d}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log {d}/access.log;
  client_body_temp_path {d}/client_body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://127.0.0.1:{upstream};
      proxy_read_timeout {timeout}ms;
    }}
  }}
}}
)",
                                           fmt::arg("user", userLine()), fmt::arg("d", d), fmt::arg("port", port_),
                                           fmt::arg("upstream", upstreamPort),
                                           fmt::arg("timeout", readTimeout.count())));

  // Everything the child needs is made before the fork: the test process
  // has threads, and the child may only make async-signal-safe calls.
  const std::string conf = dir_.file("nginx.conf");
  const std::string startLog = dir_.file("error.log");
  const std::string out = dir_.file("nginx.out");
  std::vector<std::string> args = {kBinary, "-p", d, "-c", conf, "-e", startLog, "-g", "daemon off;"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("reverse proxy: fork failed");
  if (pid == 0) {
    // A test that dies leaves no proxy behind: nginx gets its stop signal.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    int in = ::open("/dev/null", O_RDONLY);
    int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || log < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string log = errorLog();
      if (log.find("Address already in use") != std::string::npos) return false;
      auto said = tesmora::readFile(out);
      throw std::runtime_error(fmt::format("reverse proxy: nginx ended at its start (status {}):\n{}{}", st, log,
                                           said ? *said : std::string()));
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  stop();
  throw std::runtime_error("reverse proxy: nginx did not accept connections within 10 s\n" + errorLog());
}

void ReverseProxy::stop() {
  if (pid_ <= 0) return;
  // SIGTERM: nginx's fast shutdown, which ends its workers too.
  ::kill(pid_, SIGTERM);
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid_, &st, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace tesmora::testing
