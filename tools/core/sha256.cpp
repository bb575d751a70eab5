// SPDX-License-Identifier: MIT
#include "sha256.hpp"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <string>

#include "lazy_library.hpp"

// Computes SHA-256 through libcrypto functions looked up at run time and kept in one table for the
// process. Sha256::start() fills the table and opens a context, add() feeds it in order, finish()
// writes out the digest, and the destructor frees the context. sha256() runs the same steps over a
// single buffer. add() and finish() need a live context, so they must not be called on a
// moved-from object.
#define VESK_STRINGIFY_(x) #x
// The second level makes the preprocessor expand the argument first; with # applied directly, the
// result would be the text OPENSSL_SHLIB_VERSION and not its value.
#define VESK_STRINGIFY(x) VESK_STRINGIFY_(x)

namespace vesk::tool {
namespace {

struct CryptoApi {
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) init = nullptr;
  decltype(&::EVP_DigestUpdate) update = nullptr;
  decltype(&::EVP_DigestFinal_ex) final = nullptr;
  std::string failure;  // why the library could not be opened, if so
};

const CryptoApi& crypto() {
  static const CryptoApi api = [] {
    CryptoApi a;
    LazyLibraries libs("libcrypto");
    // The soname of the headers built against.
    void* lib = libs.open("libcrypto.so." VESK_STRINGIFY(OPENSSL_SHLIB_VERSION));
    bool ok = libs.take(lib, "EVP_sha256", a.sha256);
    ok = ok && libs.take(lib, "EVP_MD_CTX_new", a.ctx_new);
    ok = ok && libs.take(lib, "EVP_MD_CTX_free", a.ctx_free);
    ok = ok && libs.take(lib, "EVP_DigestInit_ex", a.init);
    ok = ok && libs.take(lib, "EVP_DigestUpdate", a.update);
    ok = ok && libs.take(lib, "EVP_DigestFinal_ex", a.final);
    a.failure = libs.failure();
    return a;
  }();
  return api;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Result<Sha256> Sha256::start() {
  const CryptoApi& api = crypto();
  if (!api.failure.empty()) return Failure{api.failure};
  EVP_MD_CTX* ctx = api.ctx_new();
  if (ctx == nullptr) return Failure{"cannot hash: out of memory"};
  // OpenSSL returns 1 for success. No Sha256 owns the context yet, so the failure path frees it.
  if (api.init(ctx, api.sha256(), nullptr) != 1) {
    api.ctx_free(ctx);
    return Failure{"cannot hash: SHA-256 not available"};
  }
  return Sha256(ctx);
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) crypto().ctx_free(as_ctx(ctx_));
}

void Sha256::add(const std::uint8_t* data, std::size_t len) { crypto().update(as_ctx(ctx_), data, len); }

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int n = 0;
  crypto().final(as_ctx(ctx_), d.data(), &n);
  return d;
}

Result<Sha256Digest> sha256(const std::uint8_t* data, std::size_t len) {
  Result<Sha256> h = Sha256::start();
  if (!h) return h.error();
  h.value().add(data, len);
  return h.value().finish();
}

}  // namespace vesk::tool
