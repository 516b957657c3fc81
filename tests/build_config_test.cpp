// The build settings' header, generated with a PEM public key as the README
// tells a publisher to give it: it compiles, and holds a key that checks
// what the matching private key signed.

#include "build_config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "launcher/signature.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace zorvik
