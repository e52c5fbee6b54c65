// The authority as people and scripts use it: "qel ca" and its subcommands.

#include <qel/common/Utilities.hpp>
#include <qel/common/security/RSAPrivateKey.hpp>
#include <qel/common/security/SSLCertificate.hpp>
#include <qel/common/security/SSLCertificateRequest.hpp>

#include "certificates/CertificateState.hpp"
#include "certificates/CertificateView.hpp"
#include "integration/CaKit.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>
#include <sys/stat.h>

namespace qel::test {

namespace {

namespace fs = std::filesystem;

using std::chrono::hours;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;
using Clock = SSLValidityPeriod::Clock;
using Json = nlohmann::ordered_json;

constexpr const char* kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
constexpr const char* kFingerprint = "([0-9A-F]{2}:){31}[0-9A-F]{2}";

std::string joined(const std::vector<std::string>& arguments)
{
    std::string text = "qel ca";
    for (const std::string& argument : arguments)
        text += " " + argument;
    return text;
}

class Ca : public CaTest {
protected:
    static std::string readShared(const std::string& name) { return Utilities::readFile(shared() + "/" + name); }

    SSLCertificate certificate(const std::string& name) const { return SSLCertificate(read(name)); }

    /// A certificate of that period, for the shared server by the shared root.
    void writeCertificate(const std::string& name, Clock::time_point from, Clock::time_point until) const
    {
        static const SSLCertificate sRoot(readShared("root.crt"), RSAPrivateKey(readShared("root.key")));
        SSLCertificateRequest request(readShared("server.csr"));
        write(name, sRoot.sign(request, SSLValidityPeriod(from, until)).getPEM());
    }
};

TEST_F(Ca, InitMakesARootThatSignsItself)
{
    const auto result = runCa({"init", path(), "--subject", "CN=Our root,O=Example"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
    const SSLCertificate root(read("root.crt"),
                              RSAPrivateKey(read("root.key"))); // which looks whether they belong together
    const auto facts = tool::factsOf(root);
    EXPECT_EQ(result.output, "key file:         " + file("root.key") + "\n" + "certificate file: " + file("root.crt") +
                                 "\n" + "subject:          CN=Our root,O=Example\n" +
                                 "valid until:      " + tool::isoTime(facts.validity.getNotAfter()) + "\n" +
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
    EXPECT_TRUE(tool::isSignatureValid(request));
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
    const auto facts = tool::factsOf(issued);
    EXPECT_EQ(result.output, "certificate file: " + file("server.crt") + "\n" + "subject:          CN=server\n" +
                                 "valid until:      " + tool::isoTime(facts.validity.getNotAfter()) + "\n" +
                                 "SHA-256:          " + facts.fingerprint + "\n");
    EXPECT_EQ(issued.getSubject(), (SSLSubject{{"CN", "server"}}));
    EXPECT_EQ(issued.getIssuer(), certificate("root.crt").getSubject());
    EXPECT_GE(facts.validity.getNotAfter(), before + hours(90 * 24));
    EXPECT_LE(facts.validity.getNotAfter(), after + hours(90 * 24));
    EXPECT_EQ(facts.validity.getNotAfter() - facts.validity.getNotBefore(), hours(91 * 24));
    bring({"server.key"});
    EXPECT_NO_THROW(SSLCertificate(read("server.crt"), RSAPrivateKey(read("server.key"))));
}

TEST_F(Ca, IssueDoesBoth)
{
    bringRoot();
    const auto result = runCa({"issue", path(), "console", "--subject", "CN=console"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_THAT(names(), ElementsAre("console.crt", "console.csr", "console.key", "root.crt", "root.key"));
    const RSAPrivateKey key(read("console.key"));
    const SSLCertificate issued(read("console.crt"), key);
    EXPECT_NO_THROW(SSLCertificateRequest(read("console.csr"), key));
    const auto facts = tool::factsOf(issued);
    EXPECT_EQ(result.output, "key file:         " + file("console.key") + "\n" +
                                 "request file:     " + file("console.csr") + "\n" +
                                 "certificate file: " + file("console.crt") + "\n" + "subject:          CN=console\n" +
                                 "valid until:      " + tool::isoTime(facts.validity.getNotAfter()) + "\n" +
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

TEST_F(Ca, KeysAreForTheirOwnerWhateverTheUmask)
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
            EXPECT_EQ(result.errors, "qel: " + file(name) + " is there already; --force replaces it\n");
            EXPECT_EQ(read(name), "what was there");
            EXPECT_THAT(names(), ElementsAre(name));
            fs::remove(file(name));
        }
    }
}

TEST_F(Ca, ForceReplacesAndTakesPermissionsAway)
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

TEST_F(Ca, ARequestThatIsNotSignedWithItsOwnKeyIsRefused)
{
    bring({"root.crt", "root.key"});
    SSLCertificateRequest request(readShared("server.csr"));
    const RSAPrivateKey other;
    ASSERT_EQ(X509_REQ_set_pubkey(request.get(), other.get()), 1); // so whoever signed it has not this key
    write("thief.csr", request.getPEM());
    const auto result = runCa({"sign", path(), "thief"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors,
              "qel: the request of thief is not signed with its own key: whoever sent it may not have that "
              "key, or it was changed on its way\n");
    EXPECT_THAT(names(), ElementsAre("root.crt", "root.key", "thief.csr"));
}

TEST_F(Ca, TheRootsSubjectIsRefused)
{
    bringRoot();
    for (const char* subject : {"CN=Our root,O=Example", "O=Example,CN=Our root", "CN=OUR  ROOT,O=example"}) {
        SCOPED_TRACE(subject);
        const auto result = runCa({"issue", path(), "leaf", "--subject", subject});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors,
                  "qel: the subject of leaf is that of the root: every peer would take the certificate for "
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
    EXPECT_EQ(result.errors, "qel: the root has expired: no peer would accept the certificate\n");
    EXPECT_THAT(names(), ElementsAre("root.crt", "root.key", "server.csr"));
}

TEST_F(Ca, ACertificateThatOutlivesTheRootIsNoted)
{
    bring({"root.crt", "root.key", "server.csr"});
    const auto result = runCa({"sign", path(), "server", "--days", "3651"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "qel: note: the root expires first, at " +
                                 tool::isoTime(certificate("root.crt").getValidityPeriod().getNotAfter()) + "\n");
    EXPECT_EQ(runCa({"sign", path(), "server", "--days", "3649", "--force"}).errors, "");
}

TEST_F(Ca, ARootKeyThatOthersMayReadIsRefused)
{
    bring({"root.crt", "root.key", "server.csr"});
    ASSERT_EQ(::chmod(file("root.key").c_str(), 0640), 0);
    const auto result = runCa({"sign", path(), "server"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.errors, "qel: others may read or write the private key " + file("root.key") +
                                 " (mode 0640): take that from them with chmod 600, or say --insecure-permissions\n");
    EXPECT_EQ(runCa({"issue", path(), "a", "--subject", "CN=a"}).exitStatus, 1);
    EXPECT_EQ(runCa({"sign", path(), "server", "--insecure-permissions"}).exitStatus, 0);
    EXPECT_EQ(runCa({"issue", path(), "a", "--subject", "CN=a", "--insecure-permissions"}).exitStatus, 0);
}

TEST_F(Ca, FilesThatAreMissingOrNotWhatTheyShouldBeAreNamed)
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
    EXPECT_EQ(errorsOfSign(1),
              "qel: " + file("server.csr") + ": X509 certificate request string is not in a supported format\n");
    write("root.key", "no key");
    EXPECT_EQ(errorsOfSign(1), "qel: " + file("root.key") + ": RSA private key string is not in a supported format\n");
    write("root.key", readShared("server.key"));
    EXPECT_EQ(errorsOfSign(1), "qel: " + file("root.key") + " is not the private key of " + file("root.crt") + "\n");
    EXPECT_EQ(runCa({"sign", file("nowhere"), "server"}).errors,
              "qel: cannot open the directory " + file("nowhere") + ": 2 (No such file or directory)\n");
}

TEST_F(Ca, ShowPrintsACertificate)
{
    const std::string name = shared() + "/server.crt";
    const SSLCertificate server(readShared("server.crt"));
    const auto facts = tool::factsOf(server);
    const auto result = runCa({"show", name});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.output, "kind:        certificate\n"
                             "subject:     CN=server\n"
                             "issuer:      CN=Our root,O=Example\n"
                             "serial:      " +
                                 server.getSerialNumber() + "\n" +
                                 "valid from:  " + tool::isoTime(facts.validity.getNotBefore()) + "\n" +
                                 "valid until: " + tool::isoTime(facts.validity.getNotAfter()) + "\n" +
                                 "key type:    RSA\n"
                                 "key bits:    2048\n"
                                 "SHA-256:     " +
                                 facts.fingerprint + "\n");
    EXPECT_THAT(result.output, testing::ContainsRegex(std::string("valid until: ") + kTime));
    EXPECT_THAT(result.output, testing::ContainsRegex(std::string("SHA-256:     ") + kFingerprint));
}

TEST_F(Ca, ShowPrintsACertificateForPrograms)
{
    const SSLCertificate server(readShared("server.crt"));
    const auto facts = tool::factsOf(server);
    const auto result = runCa({"show", "--json", shared() + "/server.crt"});
    EXPECT_EQ(result.exitStatus, 0);
    const Json expected{
        {"kind", "certificate"},
        {"subject", "CN=server"},
        {"subjectFields", Json::array({{{"name", "CN"}, {"value", "server"}}})},
        {"issuer", "CN=Our root,O=Example"},
        {"issuerFields", Json::array({{{"name", "CN"}, {"value", "Our root"}}, {{"name", "O"}, {"value", "Example"}}})},
        {"serial", server.getSerialNumber()},
        {"notBefore", tool::isoTime(facts.validity.getNotBefore())},
        {"notAfter", tool::isoTime(facts.validity.getNotAfter())},
        {"keyType", "RSA"},
        {"keyBits", 2048},
        {"sha256", facts.fingerprint},
    };
    EXPECT_EQ(Json::parse(result.output).dump(2), expected.dump(2));
}

TEST_F(Ca, ShowPrintsARequest)
{
    const SSLCertificateRequest request(readShared("server.csr"));
    const auto result = runCa({"show", shared() + "/server.csr"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "kind:      request\n"
                             "subject:   CN=server\n"
                             "signature: valid\n"
                             "key type:  RSA\n"
                             "key bits:  2048\n"
                             "SHA-256:   " +
                                 tool::factsOf(request).fingerprint + "\n");

    SSLCertificateRequest changed(request);
    const RSAPrivateKey root(readShared("root.key"));
    ASSERT_EQ(X509_REQ_set_pubkey(changed.get(), root.get()), 1);
    write("changed.csr", changed.getPEM());
    const auto json = Json::parse(runCa({"show", file("changed.csr"), "--json"}).output);
    EXPECT_EQ(json["kind"], "request");
    EXPECT_EQ(json["subject"], "CN=server");
    EXPECT_EQ(json["signature"], "not valid");
    EXPECT_EQ(json["keyBits"], 2048);
}

TEST_F(Ca, ShowTakesTheFirstOfSeveral)
{
    write("chain.pem",
          "a text in front\n" + readShared("server.key") + readShared("server.crt") + readShared("root.crt"));
    EXPECT_THAT(runCa({"show", file("chain.pem")}).output, HasSubstr("\nsubject:     CN=server\n"));
}

TEST_F(Ca, ShowRefusesWhatIsNeither)
{
    write("text", "hello\n");
    for (const std::string& name : {file("text"), shared() + "/server.key"}) {
        const auto result = runCa({"show", name});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors,
                  "qel: " + name + " holds neither a certificate nor a certificate request in PEM form\n");
    }
    write("broken", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(runCa({"show", file("broken")}).errors,
              "qel: " + file("broken") + ": X509 certificate string is not in a supported format\n");
    write("request", "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n");
    EXPECT_EQ(runCa({"show", file("request")}).errors,
              "qel: " + file("request") + ": X509 certificate request string is not in a supported format\n");
    fs::create_symlink("/dev/zero", file("endless"));
    EXPECT_EQ(runCa({"show", file("endless")}).errors, "qel: " + file("endless") + " is no regular file\n");
    const auto directory = runCa({"show", shared()});
    EXPECT_EQ(directory.exitStatus, 1);
    EXPECT_EQ(directory.errors, "qel: " + shared() + " is no regular file\n");
}

TEST_F(Ca, AFileThatIsNotThereIsUsageAndOneThatCannotBeReadAFailure)
{
    fs::create_symlink("loop", file("loop"));
    for (const std::string command : {"show", "check"}) {
        SCOPED_TRACE(command);
        const auto missing = runCa({command, file("none")});
        EXPECT_EQ(missing.exitStatus, 2);
        EXPECT_THAT(missing.errors, HasSubstr("\"" + file("none") + "\" does not exist"));
        const auto unreadable = runCa({command, file("loop")});
        EXPECT_EQ(unreadable.exitStatus, 4);
        EXPECT_EQ(unreadable.errors, "qel: cannot open " + file("loop") + ": 40 (Too many levels of symbolic links)\n");
    }
}

TEST_F(Ca, CheckAnswersByItsExitStatus)
{
    const Clock::time_point now = Clock::now();
    struct Row {
        const char* name;
        Clock::time_point from, until;
        std::vector<std::string> options;
        int status;
        const char* state;
    };
    const std::vector<Row> rows{
        {"a year left", now - hours(1), now + hours(365 * 24), {}, 0, "fine"},
        {"31 days left", now - hours(1), now + hours(31 * 24), {}, 0, "fine"},
        {"30 days left", now - hours(1), now + hours(30 * 24), {}, 10, "due"},
        {"31 days left, 32 asked", now - hours(1), now + hours(31 * 24), {"--within", "32d"}, 10, "due"},
        {"2 hours left, 1 asked", now - hours(1), now + hours(2), {"--within", "1h"}, 0, "fine"},
        {"2 hours left, 0 asked", now - hours(1), now + hours(2), {"--within", "0s"}, 0, "fine"},
        {"expired", now - hours(2), now - seconds(1), {}, 11, "expired"},
        {"expired long ago", now - hours(20000), now - hours(10000), {"--within", "52w"}, 11, "expired"},
        {"tomorrow", now + hours(24), now + hours(48), {}, 12, "not yet valid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeCertificate("c.crt", row.from, row.until);
        std::vector<std::string> command{"check", file("c.crt")};
        command.insert(command.end(), row.options.begin(), row.options.end());
        const auto result = runCa(command);
        EXPECT_EQ(result.exitStatus, row.status);
        EXPECT_EQ(result.errors, "");
        EXPECT_EQ(result.output, std::string("state:       ") + row.state + "\n" +
                                     "valid from:  " + tool::isoTime(row.from) + "\n" +
                                     "valid until: " + tool::isoTime(row.until) + "\n");
    }
}

TEST_F(Ca, CheckAnswersProgramsToo)
{
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = now + hours(24);
    writeCertificate("c.crt", now - hours(24), until);
    const auto result = runCa({"check", file("c.crt"), "--json"});
    const auto after = Clock::now();
    EXPECT_EQ(result.exitStatus, 10);
    const auto json = Json::parse(result.output);
    ASSERT_EQ(json.size(), 4U);
    EXPECT_EQ(json["state"], "due");
    EXPECT_EQ(json["notBefore"], tool::isoTime(now - hours(24)));
    EXPECT_EQ(json["notAfter"], tool::isoTime(until));
    EXPECT_LE(json["secondsLeft"].get<long long>(), 24 * 3600);
    EXPECT_GE(json["secondsLeft"].get<long long>(), (until - after).count());
}

TEST_F(Ca, CheckRefusesWhatHasNoValidity)
{
    for (const char* name : {"/server.csr", "/server.key"}) {
        const auto result = runCa({"check", shared() + name});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors,
                  "qel: " + shared() + name + ": X509 certificate string is not in a supported format\n");
    }
}

TEST_F(Ca, AnswersForProgramsNameTheFiles)
{
    bring({"root.crt", "root.key", "server.csr"});
    const auto json = Json::parse(runCa({"sign", path(), "server", "--json"}).output);
    EXPECT_EQ(json["certificateFile"], file("server.crt"));
    EXPECT_EQ(json["subject"], "CN=server");
    EXPECT_THAT(json["sha256"].get<std::string>(), MatchesRegex(kFingerprint));
    EXPECT_THAT(json["notAfter"].get<std::string>(), MatchesRegex(kTime));
}

TEST_F(Ca, OpensslsReasonsAreLoggedOnDemandOnly)
{
    write("broken", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    EXPECT_THAT(runCa({"show", file("broken")}).errors, Not(HasSubstr("[libssl]")));
    EXPECT_THAT(runCa({"show", file("broken"), "--log-level", "Error"}).errors, HasSubstr("[libssl] "));
}

TEST_F(Ca, HelpAndVersionStandAtEveryLevel)
{
    for (const char* name : {"", "init", "request", "sign", "issue", "show", "check"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> level;
        if (*name != '\0') level.push_back(name);
        level.push_back("--help");
        const auto help = runCa(level);
        EXPECT_EQ(help.exitStatus, 0);
        EXPECT_EQ(help.errors, "");
        EXPECT_THAT(help.output, HasSubstr("Usage: qel ca " + (*name != '\0' ? name + std::string(" ") : "")));
        level.back() = "--version";
        EXPECT_THAT(runCa(level).output, MatchesRegex("qel [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    }
}

TEST_F(Ca, AnythingThatCannotBeCarriedOutIsUsage)
{
    const std::string crt = shared() + "/server.crt";
    const std::vector<std::vector<std::string>> bad{
        {},
        {"nonsense"},
        {"init"},
        {"init", path()},
        {"init", path(), "--subject"},
        {"init", path(), "--subject", ""},
        {"init", path(), "--subject", "root"},
        {"init", path(), "--subject", "CN="},
        {"init", path(), "--subject", "CN=a,CN=b"},
        {"init", path(), "--subject", "CN=a,commonName=b"},
        {"init", path(), "--subject", "Nonsense=a"},
        {"init", path(), "--subject", "C=DEU"},
        {"init", path(), "--subject", "CN=root", "--days", "0"},
        {"init", path(), "--subject", "CN=root", "--days", "36526"},
        {"init", path(), "--subject", "CN=root", "--days", "-1"},
        {"init", path(), "--subject", "CN=root", "--days", "1d"},
        {"init", path(), "extra", "--subject", "CN=root"},
        {"request", path(), "--subject", "CN=a"},
        {"request", path(), "a"},
        {"request", path(), "../a", "--subject", "CN=a"},
        {"request", path(), ".a", "--subject", "CN=a"},
        {"request", path(), "", "--subject", "CN=a"},
        {"request", path(), std::string(65, 'a'), "--subject", "CN=a"},
        {"request", path(), "root", "--subject", "CN=a"},
        {"request", path(), "a", "--subject", "CN=a", "--days", "1"},
        {"sign", path()},
        {"sign", path(), "root"},
        {"sign", path(), "a", "--days", "0"},
        {"sign", path(), "a", "--subject", "CN=a"},
        {"issue", path(), "a"},
        {"issue", path(), "root", "--subject", "CN=a"},
        {"issue", path(), "a", "--subject", "CN=a", "--days", "36526"},
        {"show"},
        {"show", file("missing")},
        {"show", crt, crt},
        {"check", file("missing")},
        {"check", crt, "--within", "30"},
        {"check", crt, "--within", "-1d"},
        {"check", crt, "--within", "101y"},
        {"check", crt, "--within", ""},
        {"show", crt, "check", crt},
    };
    for (const auto& arguments : bad) {
        SCOPED_TRACE(joined(arguments));
        const auto result = runCa(arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_THAT(result.errors, Not(IsEmpty()));
    }
    EXPECT_THAT(names(), IsEmpty());
}

TEST_F(Ca, UsageSaysWhatIsWrong)
{
    EXPECT_THAT(runCa({"init", path(), "--subject", "CN=a,CN=b"}).errors, StartsWith("--subject: CN is given twice\n"));
    EXPECT_THAT(runCa({"request", path(), "a/b", "--subject", "CN=a"}).errors, HasSubstr("'a/b' is no name: "));
    EXPECT_THAT(runCa({"sign", path(), "root"}).errors, HasSubstr("'root' is the authority's own name"));
    EXPECT_THAT(runCa({"check", shared() + "/server.crt", "--within", "soon"}).errors,
                StartsWith("--within: \"soon\" is no length of time: "));
}

} // namespace

} // namespace qel::test
