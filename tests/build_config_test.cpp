// The build settings' header, generated with a PEM public key as the README
// tells a publisher to give it: it compiles, and holds a key that checks
// what the matching private key signed. And the launcher built with the
// settings carries their version.

#include "build_config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "launcher/signature.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/signing_key.h"

namespace zorvik {
namespace {

const std::filesystem::path kKeyDir = ZORVIK_TEST_LAUNCHER_KEY_DIR;

TEST(BuildConfig, APemPublicKeyIsKeptWithItsLineBreaks) {
    const std::string pem = test::readFile(kKeyDir / "public.pem");
    EXPECT_EQ(std::string(build::kLauncherPublicKey), std::string(trim(pem)));

    const test::SigningKey key = test::SigningKey::fromPemFile(kKeyDir / "private.pem");
    const std::string launcher = "a published launcher";
    Status verified = verifyLauncherSignature(launcher, key.sign(launcher), build::kLauncherPublicKey);
    EXPECT_TRUE(verified) << verified.error().text();
}

#ifdef ZORVIK_LAUNCHER_EXE
// Another launcher reads this version from the file, without running it; a
// build without one could never be replaced, and one that carried another
// version than its own would be replaced by the wrong builds.
TEST(BuildConfig, TheLauncherCarriesItsVersion) {
    Result<std::string> version = platform::executableVersion(test::readFile(ZORVIK_LAUNCHER_EXE));
    ASSERT_TRUE(version) << version.error().text();
#ifdef _WIN32
    EXPECT_EQ(*version, std::string(build::kLauncherVersion) + ".0");
#else
    EXPECT_EQ(*version, build::kLauncherVersion);
#endif
}
#endif

}  // namespace
}  // namespace zorvik
