// Making roots, requests and certificates with "qel ca", and what it refuses to sign.

#include <qel/common/security/CertificateFacts.hpp>
#include <qel/common/security/RSAPrivateKey.hpp>
#include <qel/common/security/SSLCertificate.hpp>
#include <qel/common/security/SSLCertificateRequest.hpp>
#include <qel/protocol/CertificateState.hpp>

#include "integration/CaKit.hpp"
#include "support/ForeignKey.hpp"
#include "support/MemoryBio.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

namespace qel::test {

namespace {

namespace fs = std::filesystem;

using std::chrono::hours;
using testing::AllOf;
using testing::ElementsAre;
using testing::EndsWith;
using testing::MatchesRegex;
using testing::StartsWith;
using Clock = SSLValidityPeriod::Clock;
using Json = nlohmann::ordered_json;

constexpr const char* kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
constexpr const char* kFingerprint = "([0-9A-F]{2}:){31}[0-9A-F]{2}";

TEST_F(Ca, InitMakesARootThatSignsItself)
{
    const auto result = runCa({"init", path(), "--subject", "CN=Our root,O=Example"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
    const SSLCertificate root(read("root.crt"),
                              RSAPrivateKey(read("root.key"))); // which looks whether they belong together
    const auto facts = factsOf(root);
    EXPECT_EQ(result.output, "key file:         " + file("root.key") + "\n" + "certificate file: " + file("root.crt") +
                                 "\n" + "subject:          CN=Our root,O=Example\n" +
                                 "valid until:      " + protocol::isoTime(facts.validity.getNotAfter()) + "\n" +
                                 "SHA-256:          " + facts.fingerprint + "\n");
    EXPECT_THAT(names(), ElementsAre("root.crt", "root.key"));
    EXPECT_EQ(root.getSubject(), (SSLSubject{{"CN", "Our root"}, {"O", "Example"}}));
    EXPECT_EQ(root.getIssuer(), root.getSubject());
    EXPECT_EQ(facts.validity.getNotAfter() - facts.validity.getNotBefore(), hours((3650 + 1) * 24));
    EXPECT_THAT(read("root.key"), StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
}

TEST_F(Ca, InitMakesTheDirectory)
{
    const auto result = runCaAfter("umask 0", {"init", file("new"), "--subject", "CN=root", "--days", "1"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(modeOf("new"), "700");
    const auto validity = certificate("new/root.crt").getValidityPeriod();
    EXPECT_EQ(validity.getNotAfter() - validity.getNotBefore(), hours(2 * 24));
}

TEST_F(Ca, RequestMakesAKeyAndARequest)
{
    const auto result = runCa({"request", path(), "console", "--subject", "O=a\\,b,CN=console"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.output, "key file:     " + file("console.key") + "\n" + "request file: " + file("console.csr") +
                                 "\n" + "subject:      CN=console,O=a\\,b\n");
    EXPECT_THAT(names(), ElementsAre("console.csr", "console.key"));
    const SSLCertificateRequest request(read("console.csr"), RSAPrivateKey(read("console.key")));
    EXPECT_TRUE(isSignatureValid(request));
}

TEST_F(Ca, SignIssuesACertificateForTheRequest)
{
    bring({"root.crt", "root.key", "server.csr"});
    const Clock::time_point before = Clock::now();
    const auto result = runCa({"sign", path(), "server", "--days", "90"});
    const Clock::time_point after = Clock::now();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
    const SSLCertificate issued = certificate("server.crt");
    const auto facts = factsOf(issued);
    EXPECT_EQ(result.output, "certificate file: " + file("server.crt") + "\n" + "subject:          CN=server\n" +
                                 "valid until:      " + protocol::isoTime(facts.validity.getNotAfter()) + "\n" +
                                 "SHA-256:          " + facts.fingerprint + "\n");
    EXPECT_EQ(issued.getSubject(), (SSLSubject{{"CN", "server"}}));
    EXPECT_EQ(issued.getIssuer(), certificate("root.crt").getSubject());
    EXPECT_GE(facts.validity.getNotAfter(), before + hours(90 * 24));
    EXPECT_LE(facts.validity.getNotAfter(), after + hours(90 * 24));
    EXPECT_EQ(facts.validity.getNotAfter() - facts.validity.getNotBefore(), hours(91 * 24));
    bring({"server.key"});
    EXPECT_NO_THROW(SSLCertificate(read("server.crt"), RSAPrivateKey(read("server.key"))));
}

TEST_F(Ca, IssueMakesKeyRequestAndCertificate)
{
    bringRoot();
    const auto result = runCa({"issue", path(), "console", "--subject", "CN=console"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_THAT(names(), ElementsAre("console.crt", "console.csr", "console.key", "root.crt", "root.key"));
    const RSAPrivateKey key(read("console.key"));
    const SSLCertificate issued(read("console.crt"), key);
    EXPECT_NO_THROW(SSLCertificateRequest(read("console.csr"), key));
    const auto facts = factsOf(issued);
    EXPECT_EQ(result.output, "key file:         " + file("console.key") + "\n" +
                                 "request file:     " + file("console.csr") + "\n" +
                                 "certificate file: " + file("console.crt") + "\n" + "subject:          CN=console\n" +
                                 "valid until:      " + protocol::isoTime(facts.validity.getNotAfter()) + "\n" +
                                 "SHA-256:          " + facts.fingerprint + "\n");
    EXPECT_EQ(facts.validity.getNotAfter() - facts.validity.getNotBefore(), hours(366 * 24));
}

TEST_F(Ca, SigningAgainGivesAnotherSerialNumber)
{
    bring({"root.crt", "root.key", "server.csr", "server.crt"});
    const std::string old = certificate("server.crt").getSerialNumber();
    ASSERT_EQ(runCa({"sign", path(), "server", "--force"}).exitStatus, 0);
    EXPECT_NE(certificate("server.crt").getSerialNumber(), old);
}

TEST_F(Ca, KeysAreForTheirOwnerUnderAnyUmask)
{
    struct Row {
        const char* mask;
        const char* others;
    };
    for (const Row row : {Row{"000", "644"}, Row{"022", "644"}, Row{"077", "600"}}) {
        SCOPED_TRACE(row.mask);
        const auto result = runCaAfter(std::string("umask ") + row.mask,
                                       {"request", path(), "console", "--subject", "CN=console", "--force"});
        ASSERT_EQ(result.exitStatus, 0) << result.errors;
        EXPECT_EQ(modeOf("console.key"), "600");
        EXPECT_EQ(modeOf("console.csr"), row.others);
    }
    bring({"root.crt", "root.key"});
    ASSERT_EQ(runCaAfter("umask 0", {"sign", path(), "console"}).exitStatus, 0);
    EXPECT_EQ(modeOf("console.crt"), "644");
    ASSERT_EQ(runCaAfter("umask 0", {"init", path(), "--subject", "CN=x", "--force"}).exitStatus, 0);
    EXPECT_EQ(modeOf("root.key"), "600");
    EXPECT_EQ(modeOf("root.crt"), "644");
}

TEST_F(Ca, WithoutForceNothingIsReplaced)
{
    struct Row {
        std::vector<std::string> arguments;
        std::vector<const char*> made;
    };
    const std::vector<Row> rows{
        {{"init", path(), "--subject", "CN=root"}, {"root.key", "root.crt"}},
        {{"request", path(), "a", "--subject", "CN=a"}, {"a.key", "a.csr"}},
        {{"sign", path(), "a"}, {"a.crt"}},
        {{"issue", path(), "a", "--subject", "CN=a"}, {"a.key", "a.csr", "a.crt"}},
    };
    for (const Row& row : rows) {
        for (const char* name : row.made) {
            SCOPED_TRACE(row.arguments.front() + " with " + name);
            write(name, "what was there");
            const auto result = runCa(row.arguments);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.output, "");
            EXPECT_EQ(result.errors, "qel: " + file(name) + " already exists; --force replaces it\n");
            EXPECT_EQ(read(name), "what was there");
            EXPECT_THAT(names(), ElementsAre(name));
            fs::remove(file(name));
        }
    }
}

TEST_F(Ca, ForceReplacesAndRestrictsPermissions)
{
    for (const char* name : {"root.key", "root.crt"})
        write(name, "old");
    ASSERT_EQ(::chmod(file("root.key").c_str(), 0666), 0);
    const auto result = runCa({"init", path(), "--subject", "CN=new", "--force"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(modeOf("root.key"), "600");
    EXPECT_NO_THROW(SSLCertificate(read("root.crt"), RSAPrivateKey(read("root.key"))));
    EXPECT_THAT(names(), ElementsAre("root.crt", "root.key"));
}

TEST_F(Ca, RefusesARequestThatIsNotSignedWithItsOwnKey)
{
    bring({"root.crt", "root.key"});
    SSLCertificateRequest request(readShared("server.csr"));
    const RSAPrivateKey other;
    ASSERT_EQ(X509_REQ_set_pubkey(request.get(), other.get()), 1); // a key that the signer does not have
    write("thief.csr", request.getPEM());
    const auto result = runCa({"sign", path(), "thief"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors,
              "qel: the request of thief is not signed with its own key: the sender may not have that key, or the "
              "request was changed\n");
    EXPECT_THAT(names(), ElementsAre("root.crt", "root.key", "thief.csr"));
}

/// A request from elsewhere: "CN=foreign" with a key of its own.
std::string foreignRequest(const EVP_PKEY_PTR& key)
{
    const X509_REQ_PTR request(X509_REQ_new());
    EXPECT_EQ(X509_REQ_set_version(request.get(), 0), 1);
    const auto* const name = reinterpret_cast<const unsigned char*>("foreign");
    EXPECT_EQ(X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), "CN", MBSTRING_ASC, name, -1, -1, 0),
              1);
    EXPECT_EQ(X509_REQ_set_pubkey(request.get(), key.get()), 1);
    EXPECT_GT(X509_REQ_sign(request.get(), key.get(), nullptr), 0);
    return writtenBy([&](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request.get()); });
}

TEST_F(Ca, SignRefusesKeysThatNoConnectionCanUse)
{
    struct Row {
        int type;
        int bits;
        std::string found; // versions of OpenSSL differ in the bits of ED25519
    };
    bringRoot();
    for (const Row& row :
         {Row{EVP_PKEY_RSA, 1024, "RSA with 1024 bits:"}, Row{EVP_PKEY_RSA, 2047, "RSA with 2047 bits:"},
          Row{EVP_PKEY_EC, 0, "EC with 256 bits:"}, Row{EVP_PKEY_ED25519, 0, "ED25519 with 25"}}) {
        SCOPED_TRACE(row.found);
        write("foreign.csr", foreignRequest(foreignKey(row.type, row.bits)));
        const auto result = runCa({"sign", path(), "foreign"});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_THAT(result.errors, AllOf(StartsWith("qel: the request of foreign has a key of type " + row.found),
                                         EndsWith(" bits: connections need RSA keys with at least 2048 bits\n")));
        EXPECT_THAT(names(), ElementsAre("foreign.csr", "root.crt", "root.key"));
    }
}

TEST_F(Ca, SignTakesRsaKeysFrom2048Bits)
{
    bringRoot();
    for (const int bits : {2048, 3072}) {
        write("foreign.csr", foreignRequest(foreignKey(EVP_PKEY_RSA, bits)));
        EXPECT_EQ(runCa({"sign", path(), "foreign", "--force"}).exitStatus, 0) << bits;
        EXPECT_EQ(factsOf(certificate("foreign.crt")).key.bits, bits);
    }
}

TEST_F(Ca, ARootWithAWeakKeySignsNothing)
{
    bring({"server.csr"});
    const EVP_PKEY_PTR key = foreignKey(EVP_PKEY_RSA, 1024);
    const SSLCertificate root(readShared("root.crt"));
    ASSERT_EQ(X509_set_pubkey(root.get(), key.get()), 1);
    ASSERT_GT(X509_sign(root.get(), key.get(), EVP_sha256()), 0);
    write("root.crt", root.getPEM());
    write("root.key", writtenBy([&](BIO* bio) {
              return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          }));
    ASSERT_EQ(::chmod(file("root.key").c_str(), 0600), 0);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"sign", path(), "server"}, {"issue", path(), "leaf", "--subject", "CN=leaf"}}) {
        const auto result = runCa(command);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.errors,
                  "qel: the root has a key of type RSA with 1024 bits: connections need RSA keys with at "
                  "least 2048 bits\n");
    }
    EXPECT_THAT(names(), ElementsAre("root.crt", "root.key", "server.csr"));
}

TEST_F(Ca, RefusesTheRootsSubject)
{
    bringRoot();
    for (const char* subject : {"CN=Our root,O=Example", "O=Example,CN=Our root", "CN=OUR  ROOT,O=example"}) {
        SCOPED_TRACE(subject);
        const auto result = runCa({"issue", path(), "leaf", "--subject", subject});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors,
                  "qel: the subject of leaf equals the root's: every peer would take the certificate for "
                  "self-signed and refuse it\n");
        EXPECT_THAT(names(), ElementsAre("root.crt", "root.key"));
    }
    ASSERT_EQ(runCa({"request", path(), "leaf", "--subject", "CN=Our root,O=Example"}).exitStatus, 0);
    EXPECT_EQ(runCa({"sign", path(), "leaf"}).exitStatus, 1);
    EXPECT_EQ(runCa({"issue", path(), "leaf", "--subject", "CN=Our root", "--force"}).exitStatus, 0);
}

TEST_F(Ca, ARootThatHasExpiredSignsNothing)
{
    bring({"root.key", "server.csr"});
    const RSAPrivateKey key(read("root.key"));
    SSLCertificate root(readShared("root.crt"), key);
    ASSERT_NE(X509_gmtime_adj(X509_getm_notAfter(root.get()), -1), nullptr);
    ASSERT_GT(X509_sign(root.get(), key.get(), nullptr), 0);
    write("root.crt", root.getPEM());
    const auto result = runCa({"sign", path(), "server"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors, "qel: the root expired at " + protocol::isoTime(root.getValidityPeriod().getNotAfter()) +
                                 ": no peer would accept the certificate\n");
    EXPECT_THAT(names(), ElementsAre("root.crt", "root.key", "server.csr"));
}

TEST_F(Ca, WarnsAboutACertificateThatOutlivesTheRoot)
{
    bring({"root.crt", "root.key", "server.csr"});
    const auto result = runCa({"sign", path(), "server", "--days", "3651"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "qel: note: the root expires first, at " +
                                 protocol::isoTime(certificate("root.crt").getValidityPeriod().getNotAfter()) + "\n");
    EXPECT_EQ(runCa({"sign", path(), "server", "--days", "3649", "--force"}).errors, "");
}

TEST_F(Ca, RefusesARootKeyThatOthersMayRead)
{
    bring({"root.crt", "root.key", "server.csr"});
    ASSERT_EQ(::chmod(file("root.key").c_str(), 0640), 0);
    const auto result = runCa({"sign", path(), "server"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors, "qel: others may read or write the private key " + file("root.key") +
                                 " (mode 0640): use chmod 600, or --insecure-permissions to allow it\n");
    EXPECT_EQ(runCa({"issue", path(), "a", "--subject", "CN=a"}).exitStatus, 1);
    EXPECT_EQ(runCa({"sign", path(), "server", "--insecure-permissions"}).exitStatus, 0);
    EXPECT_EQ(runCa({"issue", path(), "a", "--subject", "CN=a", "--insecure-permissions"}).exitStatus, 0);
}

TEST_F(Ca, ReportsMissingFilesAndWrongContent)
{
    const auto errorsOfSign = [&](int status) {
        const auto result = runCa({"sign", path(), "server"});
        EXPECT_EQ(result.exitStatus, status);
        return result.errors;
    };
    EXPECT_EQ(errorsOfSign(4), "qel: cannot open " + file("root.crt") + ": 2 (No such file or directory)\n");
    write("root.crt", "no certificate");
    EXPECT_EQ(errorsOfSign(4), "qel: cannot open " + file("root.key") + ": 2 (No such file or directory)\n");
    bring({"root.key"});
    EXPECT_EQ(errorsOfSign(1), "qel: " + file("root.crt") + ": X509 certificate string is not in a supported format\n");
    fs::remove(file("root.crt"));
    bring({"root.crt"});
    EXPECT_EQ(errorsOfSign(4), "qel: cannot open " + file("server.csr") + ": 2 (No such file or directory)\n");
    write("server.csr", read("root.crt"));
    EXPECT_EQ(errorsOfSign(1), "qel: " + file("server.csr") + " holds a certificate, not a certificate request\n");
    write("server.csr", "no request");
    EXPECT_EQ(errorsOfSign(1),
              "qel: " + file("server.csr") + ": X509 certificate request string is not in a supported format\n");
    write("root.key", "no key");
    EXPECT_EQ(errorsOfSign(1), "qel: " + file("root.key") + ": RSA private key string is not in a supported format\n");
    write("root.key", read("root.crt"));
    EXPECT_EQ(errorsOfSign(1), "qel: " + file("root.key") + " holds a certificate, not a private key\n");
    write("root.key", readShared("server.key"));
    EXPECT_EQ(errorsOfSign(1), "qel: " + file("root.key") + " is not the private key of " + file("root.crt") + "\n");
    EXPECT_EQ(runCa({"sign", file("nowhere"), "server"}).errors,
              "qel: cannot open the directory " + file("nowhere") + ": 2 (No such file or directory)\n");
}

TEST_F(Ca, JsonOutputNamesTheFiles)
{
    bring({"root.crt", "root.key", "server.csr"});
    const auto json = Json::parse(runCa({"sign", path(), "server", "--json"}).output);
    EXPECT_EQ(json["certificateFile"], file("server.crt"));
    EXPECT_EQ(json["subject"], "CN=server");
    EXPECT_THAT(json["sha256"].get<std::string>(), MatchesRegex(kFingerprint));
    EXPECT_THAT(json["notAfter"].get<std::string>(), MatchesRegex(kTime));
}

} // namespace

} // namespace qel::test
