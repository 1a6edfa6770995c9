#include "inp/result_writeback.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/files.h"
#include "common/utf8.h"
#include "inp_test_support.h"
#include "support/temp_dir.h"

namespace tesmora {
namespace {

const std::string kHead = "J,1,______,_,__;";

bool hasInputSizeNote(const std::string& path) {
  return ::lgetxattr(path.c_str(), "user.tesmora.input-size", nullptr, 0) >= 0;
}

InvoiceResponse workedAnswer() {
  InvoiceResponse a;
  a.InvoiceNumber = "ABC12XYZ-ABC12XYZ-40";
  a.TotalCounter = 40;
  a.SDCDateTime = "2024-05-06T10:11:12.345+02:00";
  a.TIN = "4401234567890";
  return a;
}

std::string fiveLines(const std::string& receipt, const InvoiceResponse& a, const std::string& end) {
  return kHead + "LastReceiptNumber;" + receipt + end + kHead + "VerificationURL;" + a.VerificationURL + end + kHead +
         "InvoiceNumber;" + a.InvoiceNumber + end + kHead + "SdcDateTime;" + a.SDCDateTime + end + kHead + "Tin;" +
         a.TIN + end;
}

TEST(InpWriteback, WorkedExampleByteForByte) {
  testing::TempDir dir;
  const std::string source = "K;0;7;x\r\nS;a;1;1;x;x;2;x;1\r\n";
  std::string src = dir.writeFile("processing/1.inp", source);
  ASSERT_TRUE(makeDirs(dir.file("archive")));
  std::string dst = dir.file("archive/1.inp");
  Config cfg = testing::inpDefaults();

  ASSERT_TRUE(writeArchiveWithMetadata(src, dst, workedAnswer(), cfg));
  EXPECT_EQ(dir.readFile("archive/1.inp"),
            source +
                "J,1,______,_,__;LastReceiptNumber;40\r\n"
                "J,1,______,_,__;VerificationURL;\r\n"
                "J,1,______,_,__;InvoiceNumber;ABC12XYZ-ABC12XYZ-40\r\n"
                "J,1,______,_,__;SdcDateTime;2024-05-06T10:11:12.345+02:00\r\n"
                "J,1,______,_,__;Tin;4401234567890\r\n");
  EXPECT_FALSE(pathExists(src));
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the archived file is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("archive")), {}), 1);
}

TEST(InpWriteback, LineEndsAndTheMissingFinalLineEnd) {
  const InvoiceResponse a = workedAnswer();
  const std::string lf = fiveLines("40", a, "\n"), crlf = fiveLines("40", a, "\r\n");
  const std::pair<std::string, std::string> cases[] = {
      {"", lf},
      {"a\nb", "a\nb\n" + lf},
      {"a\nb\n", "a\nb\n" + lf},
      {"a\nb\r\nc", "a\nb\r\nc\r\n" + crlf},
      {"a\r\n", "a\r\n" + crlf},
      {"a\r", "a\r\n" + lf},
      {std::string("\xFF\0\x8A;x", 5), std::string("\xFF\0\x8A;x\n", 6) + lf},  // bytes kept as they are
  };
  testing::TempDir dir;
  Config cfg = testing::inpDefaults();
  for (const auto& [content, want] : cases) {
    std::string src = dir.writeFile("in.inp", content);
    std::filesystem::remove(dir.file("out.inp"));
    ASSERT_TRUE(writeArchiveWithMetadata(src, dir.file("out.inp"), a, cfg));
    EXPECT_EQ(dir.readFile("out.inp"), want) << content;
  }
}

// A copy of an archived file is known by the block at its end: where the
// input before it ends (with and without a line end the move may have
// added), and the invoice number. Anything else is not such a block.
TEST(InpWriteback, TheResultBlockOfAnArchivedCopyIsFound) {
  const InvoiceResponse a = workedAnswer();
  Config cfg;
  const std::string bom(kUtf8ByteOrderMark);
  for (const std::string& input : {std::string("S;1;x\n"), std::string("S;1;x"), std::string("S;1;x\r\nT;1\r\n"),
                                   bom + "S;1;x\r\n", bom + "S;1;x", bom}) {
    SCOPED_TRACE(input);
    const std::string archived = archivedContent(input, a, cfg);
    auto block = findResultBlock(archived);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->invoiceNumber, a.InvoiceNumber);
    const bool added = input.back() != '\n';
    EXPECT_EQ(archived.substr(0, added ? block->inputLengthIfAdded : block->inputLength), input);
  }
  const std::string whole = archivedContent("S;1;x\n", a, cfg);
  const std::string noBlock[] = {
      "S;1;x\n",
      whole.substr(0, whole.size() - 1),                         // the last line end cut
      whole.substr(whole.find("J,1,______,_,__;VerificationURL")),  // four lines
      "S;1;x\n" + whole.substr(whole.find("J,1,______,_,__;InvoiceNumber")) + "J,1,______,_,__;Tin;1\n"
                                                                                "J,1,______,_,__;X;1\n",
  };
  for (const std::string& text : noBlock) EXPECT_FALSE(findResultBlock(text).has_value()) << text;
}

TEST(InpWriteback, LastReceiptNumber) {
  struct Case {
    const char* number;
    int64_t counter;
    const char* want;
  };
  const Case cases[] = {
      {"AB-CD-40", 7, "40"}, {"AB-CD-", 7, "7"}, {"ABCD", 0, ""}, {"ABCD", 5, "5"}, {"", -3, ""}, {"-x", 0, "x"},
  };
  for (const Case& c : cases) {
    InvoiceResponse a;
    a.InvoiceNumber = c.number;
    a.TotalCounter = c.counter;
    EXPECT_EQ(buildResultMetadata(a, "\n"), fiveLines(c.want, a, "\n")) << c.number;
  }
}

TEST(InpWriteback, ControlCharactersOfTheDeviceNeverAddALine) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"https://v.example/?a\r\nJ,1,______,_,__;LastReceiptNumber;999999", "https://v.example/?a  J,1,______,_,__;LastReceiptNumber;999999"},
      {std::string("a\0b\tc\x1f\x7f", 7), "a b c \x7f"},  // C0 only: DEL is no line break
      {"Ünïcode\n", "Ünïcode "},
  };
  for (const Case& c : cases) {
    InvoiceResponse a = workedAnswer();
    a.VerificationURL = c.value;
    a.InvoiceNumber = "AB-" + c.value;
    a.SDCDateTime = c.value;
    a.TIN = c.value;
    const std::string lines = buildResultMetadata(a, "\r\n");
    InvoiceResponse clean = a;
    clean.VerificationURL = clean.SDCDateTime = clean.TIN = c.want;
    clean.InvoiceNumber = "AB-" + c.want;
    // No value holds a '-': the receipt number is all of it after "AB-".
    EXPECT_EQ(lines, fiveLines(c.want, clean, "\r\n")) << c.value;
  }
}

TEST(InpWriteback, Windows1250Encoding) {
  testing::TempDir dir;
  Config cfg = testing::inpDefaults();
  cfg.FileEncoding = "Windows-1250";
  const std::string content = "S;\x8A" "argarepa\n";  // the file's own bytes stay as they are

  auto archive = [&](const InvoiceResponse& a) {
    std::string src = dir.writeFile("in.inp", content);
    std::filesystem::remove(dir.file("out.inp"));
    EXPECT_TRUE(writeArchiveWithMetadata(src, dir.file("out.inp"), a, cfg));
    return dir.readFile("out.inp");
  };

  InvoiceResponse ascii = workedAnswer();
  EXPECT_EQ(archive(ascii), content + fiveLines("40", ascii, "\n"));

  InvoiceResponse latin = workedAnswer();
  latin.VerificationURL = "Šđ";
  std::string encoded = archive(latin);
  EXPECT_NE(encoded.find(kHead + "VerificationURL;\x8A\xF0\n"), std::string::npos);

  InvoiceResponse cyrillic = workedAnswer();
  cyrillic.TIN = "Š\u0415";
  EXPECT_EQ(archive(cyrillic), content + fiveLines("40", cyrillic, "\n"));  // whole block in UTF-8
}

// A file that starts with a byte order mark is UTF-8 whatever FileEncoding
// says: the mark stays where it is and the lines are UTF-8, so that the ERP
// reads one encoding in it, and a copy dropped again is known by its block.
TEST(InpWriteback, AFileWithAByteOrderMarkKeepsItAndGetsUtf8Lines) {
  testing::TempDir dir;
  const std::string input = std::string(kUtf8ByteOrderMark) + "K;______;7;x\r\nS;Ražnjići;1;1;x;x;2;x;1\r\n";
  InvoiceResponse answer = workedAnswer();
  answer.VerificationURL = "https://v.example/Šđ";  // has a Windows-1250 form
  for (const char* encoding : {"UTF-8", "Windows-1250"}) {
    SCOPED_TRACE(encoding);
    Config cfg = testing::inpDefaults();
    cfg.FileEncoding = encoding;
    std::string src = dir.writeFile("in.inp", input);
    std::filesystem::remove(dir.file("out.inp"));
    ASSERT_TRUE(writeArchiveWithMetadata(src, dir.file("out.inp"), answer, cfg));
    const std::string archived = dir.readFile("out.inp");
    EXPECT_EQ(archived, input + fiveLines("40", answer, "\r\n"));
    auto block = findResultBlock(archived);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->inputLength, input.size());
    EXPECT_EQ(block->invoiceNumber, answer.InvoiceNumber);
  }
}

TEST(InpWriteback, FailuresRemoveNothing) {
  testing::TempDir dir;
  Config cfg = testing::inpDefaults();
  std::string src = dir.writeFile("in.inp", "S;a\n");

  auto noFolder = writeArchiveWithMetadata(src, dir.file("missing/out.inp"), workedAnswer(), cfg);
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(pathExists(src));
  EXPECT_FALSE(pathExists(dir.file("missing")));

  auto noSource = writeArchiveWithMetadata(dir.file("gone.inp"), dir.file("out.inp"), workedAnswer(), cfg);
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(pathExists(dir.file("out.inp")));

  // An archived file of the same name is never replaced; the source stays as it was.
  dir.writeFile("out.inp", std::string(10000, 'x'));
  auto taken = writeArchiveWithMetadata(src, dir.file("out.inp"), workedAnswer(), cfg);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::Exists);
  EXPECT_EQ(dir.readFile("out.inp"), std::string(10000, 'x'));
  EXPECT_EQ(dir.readFile("in.inp"), "S;a\n");
  EXPECT_FALSE(hasInputSizeNote(src));
}

// The move into the archive, wherever the folders lie: the archived file holds
// the input and its lines, the source is gone, and no note stays on anything.
// A source with a second name is the ERP's own file too: it is never written.
TEST(InpWriteback, MovesIntoTheArchiveWithoutTouchingOtherNames) {
  Config cfg = testing::inpDefaults();
  const std::string input = "K;0;7;x\nS;a;1;1;x;x;2;x;1\n";
  const std::string archived = input + fiveLines("40", workedAnswer(), "\n");
  struct Case {
    const char* what;
    bool otherFileSystem;  // the processing folder in /dev/shm, the archive in /tmp
    bool secondName;
  };
  for (const Case c : {Case{"same file system", false, false}, Case{"another file system", true, false},
                       Case{"a source with a second name", false, true}}) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::optional<testing::TempDir> shm;
    if (c.otherFileSystem) {
      if (!std::filesystem::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no /dev/shm";
      }
      shm.emplace("tesmora-shm-", "/dev/shm");
    }
    const std::string src = (shm ? *shm : dir).writeFile("processing/1.inp", input);
    const std::string erpCopy = dir.file("erp-1.inp");
    if (c.secondName) {
      ASSERT_EQ(::link(src.c_str(), erpCopy.c_str()), 0);
    }
    ASSERT_TRUE(makeDirs(dir.file("archive")));
    auto moved = writeArchiveWithMetadata(src, dir.file("archive/1.inp"), workedAnswer(), cfg);
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(dir.readFile("archive/1.inp"), archived);
    EXPECT_FALSE(pathExists(src));
    EXPECT_FALSE(hasInputSizeNote(dir.file("archive/1.inp")));
    if (c.secondName) {
      EXPECT_EQ(dir.readFile("erp-1.inp"), input);
    }
  }
}

// The bytes a caller read stand for the file only while it has their length:
// a file changed since is read again, in place or as a new copy.
TEST(InpWriteback, TheCallersBytesAreTakenOnlyWhileTheFileHasTheirLength) {
  Config cfg = testing::inpDefaults();
  const std::string input = "K;0;7;x\nS;a;1;1;x;x;2;x;1\n";
  const std::string lines = fiveLines("40", workedAnswer(), "\n");
  struct Case {
    const char* what;
    std::string read;  // what the caller read
    bool inPlace;
  };
  const Case cases[] = {
      {"as read, in place", input, true},
      {"as read, a new copy", input, false},
      {"cut back since, in place", input + "J,1,tail\n", true},
      {"grown since, a new copy", "K;0;7;x\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string src = dir.writeFile("processing/1.inp", input);
    ASSERT_TRUE(makeDirs(dir.file("archive")));
    auto move = ArchiveMove::prepare(src, dir.file("archive/1.inp"), workedAnswer(), cfg, c.inPlace, c.read);
    ASSERT_TRUE(move) << move.error().text;
    EXPECT_EQ(move->content(), input + lines);
    ASSERT_TRUE(move->commit());
    EXPECT_EQ(dir.readFile("archive/1.inp"), input + lines);
    EXPECT_FALSE(pathExists(src));
  }
}

// What a crash in the middle of the move leaves: the lines (whole or in part)
// on the processing copy, with the note. The next run cuts them off.
TEST(InpWriteback, RestoreInputUndoesAMoveCutShort) {
  testing::TempDir dir;
  const std::string input = "K;0;7;x\nS;a;1;1;x;x;2;x;1\n";
  struct Case {
    const char* what;
    std::string note;  // empty: no note
    std::string tail;
    bool restored;
    std::string after;
  };
  const Case cases[] = {
      {"lines in part", std::to_string(input.size()), "J,1,______,_,__;LastRec", true, input},
      {"all five lines", std::to_string(input.size()), fiveLines("40", workedAnswer(), "\n"), true, input},
      {"only the note", std::to_string(input.size()), "", true, input},
      {"no note: the file is the ERP's", "", "J,1,tail", false, input + "J,1,tail"},
      {"a note that is not a length", "12x", "tail", false, input + "tail"},
      {"a note past the end", "100000", "tail", false, input + "tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.writeFile("processing/1.inp", input + c.tail);
    if (!c.note.empty()) {
      if (::setxattr(path.c_str(), "user.tesmora.input-size", c.note.data(), c.note.size(), 0) != 0) {
        GTEST_SKIP() << "no extended attributes in " << dir.path();
      }
    }
    auto restored = restoreInput(path);
    ASSERT_TRUE(restored) << restored.error().text;
    EXPECT_EQ(*restored, c.restored);
    EXPECT_EQ(dir.readFile("processing/1.inp"), c.after);
    EXPECT_FALSE(hasInputSizeNote(path));
  }
}

}  // namespace
}  // namespace tesmora
