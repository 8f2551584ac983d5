/*
 * Builds the peers the WebSocket client tests run against. TestCa makes a self-signed P-256 CA in
 * a fresh temporary directory and writes PEM files for it and for each server certificate it
 * signs. RawServer listens on an ephemeral loopback port and hands each accepted connection to one
 * handler on a single background thread, wrapping it in TLS when given a certificate. RawConn
 * gives that handler blocking byte, request-head and frame I/O, using SSL_read/SSL_write when it
 * holds an SSL session and recv/send otherwise. Issue needs a live TestCa, because it signs with
 * the CA key and writes into the directory the destructor removes.
 */
#include "unit/ws/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "base/base64.h"

namespace quendra::testing {
namespace {

// Turns a failed condition into std::runtime_error carrying the label. The text after the colon
// always comes from OpenSSL's error queue, even when the failing call was a system call such as
// mkdtemp or bind.
void Check(bool ok, const char* what) {
  if (!ok) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
  }
}

// The context names both issuer and subject, so textual values such as "hash" and "keyid" can
// derive key identifiers from the certificates themselves. X509_add_ext stores its own copy, which
// is why the local extension is freed right after.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  Check(ext != nullptr, "extension");
  // -1 appends the extension after any already present.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version value 2 is X.509 v3, which extensions require. Validity runs from one hour ago to one
// day ahead, so small clock differences don't reject the certificate. Issuer name and signature
// are left to the caller, so the returned certificate is unsigned and owned by the caller.
X509* NewCert(EVP_PKEY* key, const std::string& cn, int serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return x;
}

// Truncates the file and writes whichever of certificate and key is non-null. The key is written
// without a cipher, so servers can load it with no passphrase.
void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open pem");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

// mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer. The CA
// is self-signed: its issuer name is its own subject, and AddExt gets the certificate as its own
// issuer. serial_ starts at 1, so the CA takes serial 1 and the first issued server certificate
// takes 2.
TestCa::TestCa() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quendra-test-ca-XXXXXX").string();
  Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  dir_ = tmpl;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "ca key");
  X509* cert = NewCert(key, "Quendra Test CA", serial_++);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert, cert, NID_subject_key_identifier, "hash");
  // Signing comes after every extension is added, because the signature covers them; adding one
  // later would invalidate it.
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign ca");
  ca_file_ = (dir_ / "ca.pem").string();
  // Only the certificate goes to disk; the key stays in memory as ca_key_ for Issue.
  WritePem(ca_file_, cert, nullptr);
  ca_key_ = key;
  ca_cert_ = cert;
}

// remove_all deletes the directory along with every PEM file Issue wrote into it. The error_code
// overload keeps a failed removal from throwing out of a destructor.
TestCa::~TestCa() {
  X509_free(static_cast<X509*>(ca_cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Each call makes a fresh key and takes the next serial. Files are named after dns_name, so
// issuing the same name twice overwrites the earlier pair; a server that already loaded them is
// unaffected. The authority key identifier "keyid" copies the CA's subject key identifier, which
// is why the CA gets "hash". The subject alternative name lists both the DNS name and 127.0.0.1.
ServerCert TestCa::Issue(const std::string& dns_name) {
  auto* ca_cert = static_cast<X509*>(ca_cert_);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "server key");
  X509* cert = NewCert(key, dns_name, serial_++);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  AddExt(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  AddExt(cert, ca_cert, NID_authority_key_identifier, "keyid");
  std::string san = "DNS:" + dns_name + ",IP:127.0.0.1";
  AddExt(cert, ca_cert, NID_subject_alt_name, san.c_str());
  Check(X509_sign(cert, static_cast<EVP_PKEY*>(ca_key_), EVP_sha256()) > 0, "sign server");
  ServerCert out{(dir_ / (dns_name + ".crt")).string(), (dir_ / (dns_name + ".key")).string()};
  WritePem(out.cert_file, cert, nullptr);
  WritePem(out.key_file, nullptr, key);
  // The in-memory objects are freed once written, because RawServer loads the certificate and key
  // from the files.
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Sets the variable for the whole process, overwriting any earlier value. OpenSSL reads it when a
// client loads its default verify locations, so the call has to come before that.
void TestCa::Trust() const { ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1); }

// The connection owns both the SSL session and the socket; the socket is closed here, separately
// from SSL_free.
RawConn::~RawConn() {
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

// Loops because recv and SSL_read may return fewer bytes than asked. For example, a 10-byte
// request can arrive as 6 bytes then 4. It returns false on end of stream (0) or error (negative),
// with p holding only the partial bytes.
bool RawConn::ReadExact(char* p, size_t n) {
  size_t done = 0;
  while (done < n && !pending_.empty()) {
    size_t k = std::min(n - done, pending_.size());
    std::memcpy(p + done, pending_.data(), k);
    pending_.erase(0, k);
    done += k;
  }
  while (done < n) {
    ssize_t r = ssl_ ? SSL_read(ssl_, p + done, static_cast<int>(n - done))
                     : ::recv(fd_, p + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Reads one byte at a time so nothing after the blank line is taken from the socket; frames the
// client sends right after the head stay there for ReadFrame. A stream that ends before "\r\n\r\n"
// yields nullopt, and the partial head is dropped.
std::optional<std::string> RawConn::ReadRequest() {
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (!ReadExact(&c, 1)) return std::nullopt;
    head += c;
  }
  return head;
}

// Loops over partial writes. MSG_NOSIGNAL turns a send to a closed peer into an error return
// instead of a SIGPIPE that would end the test process.
bool RawConn::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                     : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Byte0 holds FIN (0x80) and the opcode (low 4 bits); byte1 holds the mask bit (0x80) and a 7-bit
// length. 126 means a 2-byte big-endian length follows, and 127 means an 8-byte one. For example,
// byte1 0xFE then FF FF is a masked frame of 65535 bytes. The raw bytes are kept so tests can
// check the exact encoding.
std::optional<WireFrame> RawConn::ReadFrame() {
  WireFrame f;
  unsigned char h[2];
  if (!ReadExact(reinterpret_cast<char*>(h), 2)) return std::nullopt;
  f.byte0 = h[0];
  f.byte1 = h[1];
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0F;
  f.masked = (h[1] & 0x80) != 0;
  f.length = h[1] & 0x7F;
  if (f.length >= 126) {
    unsigned char ext[8];
    size_t k = f.length == 126 ? 2 : 8;
    if (!ReadExact(reinterpret_cast<char*>(ext), k)) return std::nullopt;
    f.length = 0;
    for (size_t i = 0; i < k; ++i) f.length = (f.length << 8) | ext[i];
  }
  // An unmasked frame keeps an all-zero key, so the single XOR loop below leaves its payload
  // unchanged.
  unsigned char mask[4] = {0, 0, 0, 0};
  if (f.masked && !ReadExact(reinterpret_cast<char*>(mask), 4)) return std::nullopt;
  f.payload.resize(f.length);
  if (!ReadExact(f.payload.data(), f.length)) return std::nullopt;
  // The 4-byte key repeats: payload byte i is XORed with key byte i % 4.
  for (size_t i = 0; i < f.payload.size(); ++i)
    f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

// Server frames never set the mask bit, and the length takes its shortest form. 0 to 125 fits in
// byte1, 126 to 65535 uses marker 126 plus 2 bytes, and larger sizes use 127 plus 8 bytes. For
// example, 65536 becomes 7F 00 00 00 00 00 01 00 00. The opcode is not range-checked, so tests can
// send reserved values such as 3 and 11.
bool RawConn::WriteFrame(int opcode, std::string_view payload, bool fin) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0) | opcode);
  size_t n = payload.size();
  if (n <= 125) {
    h += static_cast<char>(n);
  } else if (n <= 65535) {
    h += static_cast<char>(126);
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xFF);
  } else {
    h += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((uint64_t{n} >> (8 * i)) & 0xFF);
  }
  // Header and payload go out in a single Write.
  return Write(h + std::string(payload));
}

// Discards whatever arrives until a read reports end of stream or an error.
bool RawConn::WaitForEof() {
  char buf[4096];
  for (;;) {
    ssize_t r = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

// Ends both directions without closing the descriptor, so the client sees end of stream while
// RawConn still owns the fd. Over TLS no close_notify is sent, so the stream just stops.
void RawConn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// Scans CRLF-terminated lines and matches only when the colon sits exactly at name.size(). "Host"
// therefore matches neither "Hostname:" nor "Host :". The name is compared case-insensitively,
// only leading spaces are stripped from the value, and the first match wins. A final line without
// CRLF is never examined.
std::string HeaderValue(std::string_view request, std::string_view name) {
  size_t pos = 0;
  while (pos < request.size()) {
    size_t end = request.find("\r\n", pos);
    if (end == std::string_view::npos) break;
    std::string_view line = request.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon != name.size()) continue;
    if (strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return std::string(v);
  }
  return "";
}

// Appends the fixed WebSocket handshake GUID to the key, hashes it with SHA-1 (20 bytes), and
// base64-encodes the digest into 28 characters. Computing it here, apart from the client, lets
// tests check the client's own check.
std::string ExpectedAccept(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// The literal header lines here ("Upgrade: websocket", "Connection: Upgrade") are the exact text
// the handshake tests search for and replace.
std::string AcceptResponse(std::string_view request) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ExpectedAccept(HeaderValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
}

// The TLS context is set up first, so a bad certificate or key file throws before any socket
// exists.
RawServer::RawServer(Handler handler, std::optional<ServerCert> tls)
    : handler_(std::move(handler)) {
  if (tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    Check(SSL_CTX_use_certificate_file(ctx_, tls->cert_file.c_str(), SSL_FILETYPE_PEM) == 1,
          "cert");
    Check(SSL_CTX_use_PrivateKey_file(ctx_, tls->key_file.c_str(), SSL_FILETYPE_PEM) == 1, "key");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port is 0 and the kernel picks a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  Check(::listen(listen_fd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Run reads listen_fd_ and ctx_, which must already be set.
  thread_ = std::thread([this] { Run(); });
}

// Shutting down the listener makes the blocked accept4 fail, so Run returns. join then waits for
// any handler still running, so a handler that never returns makes this destructor hang. The
// listener is closed only after the join, so Run never sees a reused descriptor number.
RawServer::~RawServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
  thread_.join();
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Handlers run one after another: a second connection waits in the backlog until the previous
// handler returns. The RawConn is destroyed at the end of each iteration, which closes that
// connection. Any accept4 failure ends the loop.
void RawServer::Run() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {  // the client refused us, as some tests intend
        SSL_free(ssl);
        ::close(fd);
        continue;
      }
    }
    RawConn conn(fd, ssl);
    handler_(conn);
  }
}

// The TLS form uses "localhost" so the host matches the DNS name CertFor issues by default; the
// plain form uses the loopback IP. path is appended verbatim.
std::string RawServer::Url(std::string_view path) const {
  return std::string(ctx_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) +
         std::string(path);
}

}  // namespace quendra::testing
