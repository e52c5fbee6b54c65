#include <qel/protocol/Error.hpp>
#include <qel/protocol/PemContent.hpp>

#include "support/Authority.hpp"
#include "support/Errors.hpp"
#include "support/ForeignKey.hpp"
#include "support/MemoryBio.hpp"

#include <gmock/gmock.h>
#include <openssl/pem.h>

namespace qel::test {

namespace {

using protocol::describePem;
using protocol::parseCertificate;
using protocol::parseKey;
using protocol::parseRequest;
using testing::StrEq;

auto refusal(const std::string& text) { return failsWith<protocol::CredentialsUnusable>(StrEq(text)); }

std::string block(const std::string& label)
{
    return "-----BEGIN " + label + "-----\nAAAA\n-----END " + label + "-----\n";
}

class PemContent : public testing::Test {
protected:
    const std::string certificate = Authority::trusted().server().getPEM();
    const std::string request = Authority::trusted().serverRequest().getPEM();
    const std::string key = Authority::trusted().server().getPrivateKey()->getPEM();
};

TEST_F(PemContent, ParsesWhatItHolds)
{
    EXPECT_EQ(parseCertificate("f", certificate).getPEM(), certificate);
    EXPECT_EQ(parseRequest("f", request).getPEM(), request);
    EXPECT_EQ(parseKey("f", key).getPEM(), key);
}

TEST_F(PemContent, FindsTheExpectedObjectAfterOthers)
{
    const std::string all = key + request + certificate;
    EXPECT_EQ(parseCertificate("f", all).getPEM(), certificate);
    EXPECT_EQ(parseRequest("f", all).getPEM(), request);
    EXPECT_EQ(parseKey("f", certificate + request + key).getPEM(), key);
}

TEST_F(PemContent, NamesTheKindThatItFoundAndTheKindThatItExpected)
{
    EXPECT_THAT([&] { parseCertificate("d/a.crt", key); }, refusal("d/a.crt holds a private key, not a certificate"));
    EXPECT_THAT([&] { parseCertificate("f", request); }, refusal("f holds a certificate request, not a certificate"));
    EXPECT_THAT([&] { parseRequest("f", key); }, refusal("f holds a private key, not a certificate request"));
    EXPECT_THAT([&] { parseRequest("f", certificate); }, refusal("f holds a certificate, not a certificate request"));
    EXPECT_THAT([&] { parseKey("f", certificate); }, refusal("f holds a certificate, not a private key"));
    EXPECT_THAT([&] { parseKey("f", request); }, refusal("f holds a certificate request, not a private key"));
    EXPECT_THAT([&] { parseKey("f", block("PUBLIC KEY")); }, refusal("f holds a public key, not a private key"));
}

TEST_F(PemContent, ReportsAnObjectOfTheRightKindThatDoesNotParse)
{
    EXPECT_THAT([&] { parseCertificate("f", block("CERTIFICATE")); },
                refusal("f: X509 certificate string is not in a supported format"));
    EXPECT_THAT([&] { parseRequest("f", block("CERTIFICATE REQUEST")); },
                refusal("f: X509 certificate request string is not in a supported format"));
    EXPECT_THAT([&] { parseKey("f", block("RSA PRIVATE KEY")); },
                refusal("f: RSA private key string is not in a supported format"));
    EXPECT_THAT([&] { parseCertificate("f", key + block("CERTIFICATE")); },
                refusal("f: X509 certificate string is not in a supported format"));
}

TEST_F(PemContent, ReportsATextWithoutPemObjects)
{
    for (const char* const text : {"", "nonsense", "-----BEGIN ", "-----BEGIN CERTIFICATE", "-----BEGIN POETRY-----"}) {
        SCOPED_TRACE(text);
        EXPECT_THAT([&] { parseCertificate("f", text); },
                    refusal("f: X509 certificate string is not in a supported format"));
        EXPECT_THAT([&] { parseKey("f", text); }, refusal("f: RSA private key string is not in a supported format"));
    }
}

TEST_F(PemContent, RefusesAKeyThatIsNotRsaByItsType)
{
    const EVP_PKEY_PTR ecKey = foreignKey(EVP_PKEY_EC);
    const std::string pem = writtenBy([&](BIO* bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, ecKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    EXPECT_THAT([&] { parseKey("f", pem); }, refusal("f holds a private key of type EC, not RSA"));
}

TEST_F(PemContent, RefusesAnEncryptedKeyAsSuch)
{
    const std::string text = "f holds an encrypted private key: keys are stored without a pass phrase";
    EVP_PKEY* const handle = Authority::trusted().server().getPrivateKey()->get();
    char phrase[] = "secret";
    EXPECT_THAT(
        [&] {
            parseKey("f", writtenBy([&](BIO* bio) {
                         return PEM_write_bio_PKCS8PrivateKey(bio, handle, EVP_aes_128_cbc(), phrase, 6, nullptr,
                                                              nullptr);
                     }));
        },
        refusal(text));
    const RSA_PTR rsa(EVP_PKEY_get1_RSA(handle));
    EXPECT_THAT(
        [&] {
            parseKey("f", writtenBy([&](BIO* bio) {
                         return PEM_write_bio_RSAPrivateKey(bio, rsa.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                                            phrase);
                     }));
        },
        refusal(text));
}

TEST_F(PemContent, RefusesAnEncryptedKeyAfterACertificateAsSuch)
{
    EXPECT_THAT([&] { parseKey("f", certificate + block("ENCRYPTED PRIVATE KEY")); },
                refusal("f holds an encrypted private key: keys are stored without a pass phrase"));
}

TEST_F(PemContent, TakesTheMarkOfAnEncryptedKeyFromItsOwnBlock)
{
    const std::string encrypted =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ(describePem(encrypted), "an encrypted private key");
    EXPECT_EQ(describePem(block("PRIVATE KEY") + encrypted), "a private key");
}

TEST_F(PemContent, TellsWhetherATextHoldsNoKey)
{
    EXPECT_TRUE(protocol::holdsNoKey(certificate));
    EXPECT_FALSE(protocol::holdsNoKey(certificate + key));
    EXPECT_FALSE(protocol::holdsNoKey(block("ENCRYPTED PRIVATE KEY")));
    EXPECT_FALSE(protocol::holdsNoKey("")); // unknown content may be a key
}

TEST_F(PemContent, DescribesItsFirstObject)
{
    EXPECT_EQ(describePem(certificate), "a certificate");
    EXPECT_EQ(describePem(block("X509 CERTIFICATE")), "a certificate");
    EXPECT_EQ(describePem(request + certificate), "a certificate request");
    EXPECT_EQ(describePem(block("NEW CERTIFICATE REQUEST")), "a certificate request");
    EXPECT_EQ(describePem("text\n" + key), "a private key");
    EXPECT_EQ(describePem(block("PRIVATE KEY")), "a private key");
    EXPECT_EQ(describePem(block("EC PRIVATE KEY")), "a private key");
    EXPECT_EQ(describePem(block("DSA PRIVATE KEY")), "a private key");
    EXPECT_EQ(describePem(block("ENCRYPTED PRIVATE KEY")), "an encrypted private key");
    EXPECT_EQ(describePem(block("RSA PUBLIC KEY")), "a public key");
    EXPECT_EQ(describePem(block("EC PARAMETERS") + block("EC PRIVATE KEY")), "a private key");
    EXPECT_EQ(describePem(block("DH PARAMETERS")), "");
    EXPECT_EQ(describePem(""), "");
}

} // namespace

} // namespace qel::test
