// Addresses and names the operator sees in the wizard, the update dialogue and
// README.txt. Kept in one place so a rebranding or a new support address is
// one edit.
#pragma once

namespace tesmora {

// Where operators ask the device vendor for a bearer token.
inline constexpr const char* kSupportEmail = "podrska@kelto.example";

// The company printed on the sample receipt the operator is pointed to.
inline constexpr const char* kExampleCompany = "Primjer d.o.o.";

// The product documentation.
inline constexpr const char* kDocumentationURL = "https://docs.tesmora.example";

// The page where new versions are published.
inline constexpr const char* kDownloadURL = "https://tesmora.example/download";

}  // namespace tesmora
