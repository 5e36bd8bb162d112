#include "sha/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace zelk::sha {

std::string CompositionSha256::to_hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return text;
}

struct Sha256Hasher::Context {
    EVP_MD_CTX* ctx = nullptr;
};

// The EVP calls only fail on allocation failure or a broken OpenSSL install; neither leaves a
// digest worth returning, and the library treats memory exhaustion as fatal.
static void require(int ok) {
    if (ok != 1) {
        std::abort();
    }
}

namespace {

// Looking the algorithm up in the provider tables costs more than hashing a small file, so it is
// fetched once for the process; the fetched algorithm is immutable and safe to share.
class FetchedSha256 {
  public:
    FetchedSha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
        if (md_ == nullptr) {
            std::abort();
        }
    }
    ~FetchedSha256() { EVP_MD_free(md_); }
    FetchedSha256(const FetchedSha256&) = delete;
    FetchedSha256& operator=(const FetchedSha256&) = delete;

    const EVP_MD* get() const { return md_; }

  private:
    EVP_MD* md_;
};

const EVP_MD* sha256_algorithm() {
    static const FetchedSha256 algorithm;
    return algorithm.get();
}

}  // namespace

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (context_->ctx == nullptr) {
        std::abort();
    }
    reset();
}

Sha256Hasher::~Sha256Hasher() {
    if (context_ != nullptr) {
        EVP_MD_CTX_free(context_->ctx);
    }
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::reset() {
    require(EVP_DigestInit_ex(context_->ctx, sha256_algorithm(), nullptr));
}

void Sha256Hasher::update(std::string_view bytes) {
    if (!bytes.empty()) {
        require(EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()));
    }
}

CompositionSha256 Sha256Hasher::finish() {
    CompositionSha256 digest;
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context_->ctx, digest.bytes.data(), &length));
    if (length != digest.bytes.size()) {
        std::abort();
    }
    return digest;
}

CompositionSha256 sha256(std::string_view bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

}  // namespace zelk::sha
