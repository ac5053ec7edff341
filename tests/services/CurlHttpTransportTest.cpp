/*
 * Checks how CurlHttpTransport reports the ways an exchange can end, using servers on the local
 * machine. An unverifiable certificate, a server that never answers and an address that is not a
 * web address must each come back as an error kind, while an HTTP error status is an ordinary
 * response with its body kept. The TLS test makes its own certificate and first proves with an
 * unchecking client that the server works, so that the refusal can only come from verification.
 */
#include "services/BackendApi.h"
#include "services/HttpTransport.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempStation.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace station::test {
namespace {

// A self-signed certificate for 127.0.0.1, trusted by nobody.
void writeSelfSignedCertificate(const std::filesystem::path& certFile, const std::filesystem::path& keyFile)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // A failed ASSERT leaves only this helper, not the test that called it. The files would then
    // be missing, and the caller stops at its own check of server.is_valid().
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starts a minute in the past, so that the certificate is already valid when the handshake
    // follows at once.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Points into the certificate, so the entry added next changes the subject directly, and the
    // name must not be freed separately.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // The name matches, so only the missing trust can make the exchange fail.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    // The certificate takes a copy, which is why the extension is freed here.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the fields set above; a later change would
    // make it invalid.
    X509_sign(cert, key, EVP_sha256());

    BIO* certOut = BIO_new_file(certFile.c_str(), "w");
    PEM_write_bio_X509(certOut, cert);
    BIO_free(certOut);
    BIO* keyOut = BIO_new_file(keyFile.c_str(), "w");
    PEM_write_bio_PrivateKey(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(keyOut);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST(CurlHttpTransportTest, UntrustedCertificate_IsRefused)
{
    TempStation station;
    const auto certFile = station.path() / "cert.pem";
    const auto keyFile = station.path() / "key.pem";
    writeSelfSignedCertificate(certFile, keyFile);

    httplib::SSLServer server(certFile.c_str(), keyFile.c_str());
    ASSERT_TRUE(server.is_valid());
    int answered = 0;
    server.Post("/api/weigh/json/login", [&answered](const httplib::Request&, httplib::Response& res) {
        ++answered;
        res.set_content(R"({"code":0,"result":{"Token":"t"}})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind() blocks until stop(), so it needs its own thread. The port is already
    // bound by then, which is how the number is known beforehand.
    std::thread loop([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The server itself works for a client that does not check it...
    httplib::SSLClient unchecked("127.0.0.1", port);
    unchecked.enable_server_certificate_verification(false);
    const auto direct = unchecked.Post("/api/weigh/json/login", "{}", "application/json");
    const bool serverWorks = direct && direct->status == 200;

    // ...but the station does not talk to a peer it cannot verify.
    CurlHttpTransport transport;
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/api/weigh/json/login";
    request.body = R"({"user":"op1","password":"x"})";
    request.totalTimeout = std::chrono::seconds(5);
    // The same address is tried twice: once for the raw error kind, once through postJson to see
    // the envelope that callers get.
    const HttpResponse response = transport.post(request);
    const std::string reply = postJson(transport, request.url, request.body);

    // Stop and join before any ASSERT: an early return with the thread still joinable would end
    // the whole process. Joining also means that answered is no longer being written when it is
    // read.
    server.stop();
    loop.join();

    ASSERT_TRUE(serverWorks);
    EXPECT_EQ(answered, 1) << "only the unchecked client got through";
    EXPECT_EQ(response.error, HttpErrorKind::Tls);
    EXPECT_TRUE(response.body.empty());
    const auto envelope = nlohmann::json::parse(reply);
    EXPECT_EQ(envelope["code"], -1);
    // No HTTP status was received, so "-1" stands in its place.
    EXPECT_EQ(envelope["_COMMON_CODE_"], "-1");
}

TEST(CurlHttpTransportTest, SilentServer_TimesOutWithoutStatus)
{
    ScriptedHttpServer server;
    server.script("/hold", ScriptedReply::silence());
    CurlHttpTransport transport;
    HttpRequest request;
    request.url = server.url("/hold");
    request.body = "{}";
    request.totalTimeout = std::chrono::milliseconds(300);

    const HttpResponse response = transport.post(request);
    // Releases the request the server is still holding, now that the client has given up on it.
    server.releaseHeld();

    EXPECT_EQ(response.error, HttpErrorKind::TimedOut);
    EXPECT_EQ(response.status, -1);
}

TEST(CurlHttpTransportTest, OnlyWebAddressesAreFetched)
{
    CurlHttpTransport transport;
    // libcurl itself can handle schemes such as file and ftp, so the transport has to restrict
    // them. The first address names a file that exists on a usual Linux system, so the empty body
    // shows it was not read.
    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        SCOPED_TRACE(url);
        HttpRequest request;
        request.url = url;
        request.body = "{}";
        const HttpResponse response = transport.post(request);
        EXPECT_EQ(response.error, HttpErrorKind::BadUrl);
        EXPECT_TRUE(response.body.empty());
    }
}

TEST(CurlHttpTransportTest, ErrorStatus_KeepsStatusAndBody)
{
    ScriptedHttpServer server;
    server.script("/teapot", ScriptedReply::text("short and stout", 418, "text/plain"));
    CurlHttpTransport transport;
    HttpRequest request;
    request.url = server.url("/teapot");
    request.body = "{}";

    const HttpResponse response = transport.post(request);

    // The error kind describes the exchange, not the answer: a 418 that arrives complete is no
    // transport error. Callers have to look at the status as well.
    EXPECT_EQ(response.error, HttpErrorKind::None);
    EXPECT_EQ(response.status, 418);
    EXPECT_EQ(response.body, "short and stout");
}

} // namespace
} // namespace station::test
