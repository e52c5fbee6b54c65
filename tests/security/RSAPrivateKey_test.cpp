#include <qel/common/security/RSAPrivateKey.hpp>
#include <qel/common/security/SSLException.hpp>

#include "support/Authority.hpp"
#include "support/CapturedLog.hpp"
#include "support/MemoryBio.hpp"
#include "support/OpenSSLCalls.hpp"
#include "support/SSLFailures.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ui.h>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel {
namespace {

using test::Authority;
using test::CapturedLog;
using test::expectEveryFailureIsReported;
using test::expectSSLErrorAt;
using test::OpenSSLCalls;
using test::writtenBy;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

static_assert(std::is_nothrow_move_constructible<RSAPrivateKey>::value, "");
static_assert(std::is_nothrow_move_assignable<RSAPrivateKey>::value, "");
static_assert(!std::is_convertible<std::string, RSAPrivateKey>::value, "a text is a key only when asked");
static_assert(sizeof(RSAPrivateKey) == sizeof(EVP_PKEY_PTR), "one member");

const char* const kBadFormat = "RSA private key string is not in a supported format";

using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, CustomDeleter<EVP_PKEY_CTX, void, EVP_PKEY_CTX_free>>;

// A key shared by all tests; they must not change it.
const RSAPrivateKey& sharedKey()
{
    static const RSAPrivateKey sKey;
    return sKey;
}

const RSAPrivateKey& anotherKey()
{
    static const RSAPrivateKey sKey;
    return sKey;
}

RSA_PTR rsaOf(const RSAPrivateKey& key) { return RSA_PTR(EVP_PKEY_get1_RSA(key.get())); }

std::string pkcs8Of(const RSAPrivateKey& key)
{
    return writtenBy(
        [&](BIO* bio) { return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string encryptedPkcs1Of(const RSAPrivateKey& key, std::string passPhrase)
{
    const RSA_PTR rsa = rsaOf(key);
    auto* const text = reinterpret_cast<unsigned char*>(&passPhrase[0]);
    const int length = static_cast<int>(passPhrase.size());
    return writtenBy([&](BIO* bio) {
        return PEM_write_bio_RSAPrivateKey(bio, rsa.get(), EVP_aes_256_cbc(), text, length, nullptr, nullptr);
    });
}

std::string encryptedPkcs8Of(const RSAPrivateKey& key, std::string passPhrase)
{
    const int length = static_cast<int>(passPhrase.size());
    return writtenBy([&](BIO* bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), &passPhrase[0], length, nullptr,
                                             nullptr);
    });
}

std::string publicPartOf(const RSAPrivateKey& key)
{
    return writtenBy([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
}

EVP_PKEY_PTR generatedBy(const PkeyContextPtr& context)
{
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen(context.get(), &key), 1);
    return EVP_PKEY_PTR(key);
}

EVP_PKEY_PTR newEllipticKey()
{
    const PkeyContextPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    EXPECT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1), 1);
    return generatedBy(context);
}

EVP_PKEY_PTR newPssKey()
{
    const PkeyContextPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA_PSS, nullptr));
    EXPECT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048), 1);
    return generatedBy(context);
}

std::string pkcs8Of(const EVP_PKEY_PTR& key)
{
    return writtenBy(
        [&](BIO* bio) { return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string withCrLf(const std::string& text)
{
    std::string result;
    for (const char c : text) {
        if (c == '\n') result += '\r';
        result += c;
    }
    return result;
}

// --- generation

TEST(RSAPrivateKeyGeneration, MakesAnRsaKeyOf2048BitsWithTheUsualExponent)
{
    const RSAPrivateKey key;
    EXPECT_EQ(EVP_PKEY_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_bits(key.get()), 2048);
    const RSA_PTR rsa = rsaOf(key);
    const BIGNUM* exponent = nullptr;
    const BIGNUM* secret = nullptr;
    RSA_get0_key(rsa.get(), nullptr, &exponent, &secret);
    EXPECT_EQ(BN_get_word(exponent), 65537U);
    EXPECT_NE(secret, nullptr);
    EXPECT_EQ(RSA_check_key(rsa.get()), 1);
}

TEST(RSAPrivateKeyGeneration, MakesAnotherKeyEachTime) { EXPECT_NE(sharedKey().getPEM(), anotherKey().getPEM()); }

TEST(RSAPrivateKeyGeneration, TakesItsStepsInOrder)
{
    const OpenSSLCalls watch;
    const RSAPrivateKey key;
    EXPECT_THAT(watch.calls(), ElementsAre("EVP_PKEY_new()", "BN_new()", "BN_set_word(65537)", "RSA_new()",
                                           "RSA_generate_key_ex(2048)", "EVP_PKEY_set1_RSA()"));
}

TEST(RSAPrivateKeyGeneration, ReportsEveryFailure)
{
    EXPECT_EQ(expectEveryFailureIsReported([] { const RSAPrivateKey key; }), 6U);
}

// --- text

TEST(RSAPrivateKeyText, IsUnencryptedPkcs1)
{
    const std::string pem = sharedKey().getPEM();
    EXPECT_THAT(pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_THAT(pem, EndsWith("\n-----END RSA PRIVATE KEY-----\n"));
    EXPECT_THAT(pem, Not(HasSubstr("ENCRYPTED")));
    EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), 27);
    EXPECT_EQ(pem.find('\0'), std::string::npos);
}

TEST(RSAPrivateKeyText, LoadsBack)
{
    const RSAPrivateKey loaded(sharedKey().getPEM());
    EXPECT_EQ(EVP_PKEY_base_id(loaded.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_cmp(loaded.get(), sharedKey().get()), 1);
    EXPECT_EQ(loaded.getPEM(), sharedKey().getPEM());
}

TEST(RSAPrivateKeyText, OfAFreshKeyLoadsBack)
{
    const RSAPrivateKey fresh;
    EXPECT_EQ(RSAPrivateKey(fresh.getPEM()).getPEM(), fresh.getPEM());
}

TEST(RSAPrivateKeyText, ReportsEveryFailureOfWriting)
{
    const RSAPrivateKey& key = sharedKey();
    EXPECT_EQ(expectEveryFailureIsReported([&] { key.getPEM(); }), 3U);
}

TEST(RSAPrivateKeyText, ReportsEveryFailureOfLoading)
{
    const std::string pem = sharedKey().getPEM();
    EXPECT_EQ(expectEveryFailureIsReported([&] { RSAPrivateKey key(pem); }, {"PEM_read_bio_RSAPrivateKey"}), 3U);
}

TEST(RSAPrivateKeyText, LoadsFromEverySupportedForm)
{
    const std::string pem = sharedKey().getPEM();
    const std::string other = anotherKey().getPEM();
    const struct {
        const char* label;
        std::string text;
    } rows[] = {
        {"PKCS #8", pkcs8Of(sharedKey())},
        {"text in front", "the key of the console:\n\n" + pem},
        {"text after it", pem + "\nno more than this\n"},
        {"carriage returns", withCrLf(pem)},
        {"a certificate in front", Authority::trusted().client().getPEM() + pem},
        {"two keys", pem + other},
        {"two keys of different forms", pkcs8Of(sharedKey()) + other},
        {"no newline at the end", pem.substr(0, pem.size() - 1)},
        {"PKCS #1 under the empty pass phrase", encryptedPkcs1Of(sharedKey(), "")},
        {"PKCS #8 under the empty pass phrase", encryptedPkcs8Of(sharedKey(), "")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(RSAPrivateKey(row.text).getPEM(), pem);
    }
}

TEST(RSAPrivateKeyText, LoadsAPssKeyAsAPlainKey)
{
    const EVP_PKEY_PTR pss = newPssKey();
    ASSERT_EQ(EVP_PKEY_base_id(pss.get()), EVP_PKEY_RSA_PSS);
    const RSAPrivateKey key(pkcs8Of(pss));
    EXPECT_EQ(EVP_PKEY_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(RSAPrivateKey(key.getPEM()).getPEM(), key.getPEM());
}

TEST(RSAPrivateKeyText, RefusesATextWithoutAnRsaKey)
{
    const std::string pem = sharedKey().getPEM();
    std::string spoilt = pem;
    spoilt[pem.size() / 2] = '!';
    const struct {
        const char* label;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"blank", " \n"},
        {"other text", "not a key\n"},
        {"only the first line", "-----BEGIN RSA PRIVATE KEY-----\n"},
        {"cut in the middle", pem.substr(0, pem.size() / 2)},
        {"cut before the last line", pem.substr(0, pem.rfind("-----END"))},
        {"not base64", spoilt},
        {"base64 of something else", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
        {"NUL in front", std::string(1, '\0') + pem.substr(1)},
        {"public key", publicPartOf(sharedKey())},
        {"elliptic key", pkcs8Of(newEllipticKey())},
        {"certificate", Authority::trusted().client().getPEM()},
        {"PKCS #1 under a pass phrase", encryptedPkcs1Of(sharedKey(), "secret")},
        {"PKCS #8 under a pass phrase", encryptedPkcs8Of(sharedKey(), "secret")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const CapturedLog log;
        EXPECT_THAT([&] { RSAPrivateKey key(row.text); }, ThrowsMessage<SSLException>(StrEq(kBadFormat)));
        EXPECT_EQ(ERR_peek_error(), 0UL);
        EXPECT_THAT(log.lines(), AllOf(Not(IsEmpty()), Each(StartsWith("E: [libssl] "))));
    }
}

TEST(RSAPrivateKeyText, IsRefusedAlsoWhenTheErrorQueueIsEmpty)
{
    EXPECT_THAT([] { RSAPrivateKey key("-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n"); },
                ThrowsMessage<SSLException>(StrEq(kBadFormat)));
}

TEST(RSAPrivateKeyText, EveryTruncationIsRefused)
{
    const std::string pem = sharedKey().getPEM();
    const std::string lastLine = "-----END RSA PRIVATE KEY-----";
    for (std::size_t length = 0; length < pem.rfind(lastLine) + lastLine.size(); length += 7) {
        SCOPED_TRACE(length);
        EXPECT_THAT([&] { RSAPrivateKey key(pem.substr(0, length)); }, ThrowsMessage<SSLException>(StrEq(kBadFormat)));
    }
}

// Every prompt at the terminal goes through OpenSSL's default user interface.
int sAsked;

int refuseToAsk(UI* /*ui*/)
{
    ++sAsked;
    return 0;
}

TEST(RSAPrivateKeyText, NeverAsksForAPassPhrase)
{
    const std::string texts[] = {encryptedPkcs1Of(sharedKey(), "secret"), encryptedPkcs8Of(sharedKey(), "secret")};
    const std::unique_ptr<UI_METHOD, CustomDeleter<UI_METHOD, void, UI_destroy_method>> method(
        UI_create_method(const_cast<char*>("refuses")));
    ASSERT_EQ(UI_method_set_opener(method.get(), refuseToAsk), 0);
    const UI_METHOD* const usual = UI_get_default_method();
    UI_set_default_method(method.get());
    sAsked = 0;
    for (const std::string& text : texts)
        EXPECT_THAT([&] { RSAPrivateKey key(text); }, ThrowsMessage<SSLException>(StrEq(kBadFormat)));
    EXPECT_EQ(sAsked, 0);

    // Loaded without an empty pass phrase, the same texts do prompt: the check above can fail.
    const BIO_PTR bio(BIO_new_mem_buf(texts[0].data(), static_cast<int>(texts[0].size())));
    EXPECT_EQ(PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_GT(sAsked, 0);
    ERR_clear_error();
    UI_set_default_method(usual);
}

// --- copies

TEST(RSAPrivateKeyCopy, SharesNoHandle)
{
    const RSAPrivateKey copy(sharedKey());
    EXPECT_NE(copy.get(), sharedKey().get());
    EXPECT_NE(rsaOf(copy), rsaOf(sharedKey()));
    EXPECT_EQ(copy.getPEM(), sharedKey().getPEM());
}

TEST(RSAPrivateKeyCopy, OutlivesTheOriginal)
{
    auto original = std::make_unique<RSAPrivateKey>(sharedKey().getPEM());
    const RSAPrivateKey copy(*original);
    original.reset();
    EXPECT_EQ(copy.getPEM(), sharedKey().getPEM());
}

TEST(RSAPrivateKeyCopy, ReplacesAKey)
{
    RSAPrivateKey key(anotherKey());
    key = sharedKey();
    EXPECT_NE(key.get(), sharedKey().get());
    EXPECT_NE(rsaOf(key), rsaOf(sharedKey()));
    EXPECT_EQ(key.getPEM(), sharedKey().getPEM());
}

TEST(RSAPrivateKeyCopy, ReplacesItself)
{
    RSAPrivateKey key(sharedKey());
    const RSAPrivateKey& alias = key;
    key = alias;
    EXPECT_EQ(key.getPEM(), sharedKey().getPEM());
}

TEST(RSAPrivateKeyCopy, IsWhatCloneReturns)
{
    const std::unique_ptr<RSAPrivateKey> clone = sharedKey().clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone->get(), sharedKey().get());
    EXPECT_NE(rsaOf(*clone), rsaOf(sharedKey()));
    EXPECT_EQ(clone->getPEM(), sharedKey().getPEM());
}

TEST(RSAPrivateKeyCopy, ReportsEveryFailure)
{
    const RSAPrivateKey& key = sharedKey();
    EXPECT_EQ(expectEveryFailureIsReported([&] { RSAPrivateKey copy(key); }), 4U);
    EXPECT_EQ(expectEveryFailureIsReported([&] { key.clone(); }), 4U);
}

TEST(RSAPrivateKeyCopy, LeavesTheOldKeyWhenItFails)
{
    const RSAPrivateKey& other = sharedKey();
    RSAPrivateKey key(anotherKey());
    OpenSSLCalls watch;
    watch.failNext("RSAPrivateKey_dup");
    EXPECT_THROW(key = other, SSLException);
    EXPECT_TRUE(watch.hasFailed());
    EXPECT_EQ(key.getPEM(), anotherKey().getPEM());
}

TEST(RSAPrivateKeyMove, TakesTheHandle)
{
    RSAPrivateKey from(sharedKey());
    EVP_PKEY* const handle = from.get();
    RSAPrivateKey to(std::move(from));
    EXPECT_EQ(to.get(), handle);
    EXPECT_EQ(from.get(), nullptr); // NOLINT(bugprone-use-after-move)

    RSAPrivateKey third(anotherKey());
    third = std::move(to);
    EXPECT_EQ(third.get(), handle);
    EXPECT_EQ(third.getPEM(), sharedKey().getPEM());
}

TEST(RSAPrivateKeyMove, LeavesAnObjectThatTakesANewKey)
{
    RSAPrivateKey from(sharedKey());
    const RSAPrivateKey to(std::move(from));
    expectSSLErrorAt("RSAPrivateKey.cpp", [&] { from.getPEM(); });
    expectSSLErrorAt("RSAPrivateKey.cpp", [&] { from.clone(); });
    expectSSLErrorAt("RSAPrivateKey.cpp", [&] { const RSAPrivateKey copy(from); });
    from = anotherKey();
    EXPECT_EQ(from.getPEM(), anotherKey().getPEM());
}

} // namespace
} // namespace qel
