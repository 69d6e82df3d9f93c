// HTTPS peers for tests: a self-signed certificate made with OpenSSL's API, and a small
// HTTPS server on 127.0.0.1 that answers each path from a table (any number of
// connections, one request each) until it is destroyed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed certificate for the given subjectAltName, made with OpenSSL's API.
inline TestCertificate make_certificate(const std::string& alt_names) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot create a key or certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 20240501);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korvane test"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_names.c_str());
  if (extension == nullptr) throw std::runtime_error("bad subjectAltName");
  X509_add_ext(cert.get(), extension, -1);
  X509_EXTENSION_free(extension);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Answers GET requests by path: status, extra header lines ("Location: ...\r\n") and body.
class HttpsTestServer {
 public:
  struct Answer {
    int status = 200;
    std::string headers;
    std::string body;
  };

  HttpsTestServer(const TestCertificate& certificate, std::map<std::string, Answer> answers)
      : context_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        answers_(std::move(answers)) {
    context_.use_certificate_chain(boost::asio::buffer(certificate.certificate_pem));
    context_.use_private_key(boost::asio::buffer(certificate.key_pem), boost::asio::ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsTestServer() {
    // A blocking accept does not return when the acceptor is closed from another thread:
    // wake it with one last connection.
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket wake(io);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    acceptor_.close(ignored);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }
  std::vector<std::string> requested_paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void serve() {
    namespace asio = boost::asio;
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), context_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      std::string head;
      asio::read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) continue;
      const auto first_blank = head.find(' ');
      const auto second_blank = head.find(' ', first_blank + 1);
      const std::string path = head.substr(first_blank + 1, second_blank - first_blank - 1);
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
      }
      const auto found = answers_.find(path);
      const Answer answer = found == answers_.end() ? Answer{404, "", "not here"} : found->second;
      const std::string raw = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                              std::to_string(answer.body.size()) + "\r\nConnection: close\r\n" + answer.headers +
                              "\r\n" + answer.body;
      asio::write(stream, asio::buffer(raw), ec);
      stream.shutdown(ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::map<std::string, Answer> answers_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

}  // namespace korvane::testing
