/*
 * Feeds data into an OpenSSL digest context and reads results from a copy of it, so reading never
 * ends the running digest. HexDigest keeps its text until Update marks it stale, while Final
 * computes anew on each call. When the context cannot be set up it stays null, and Final returns
 * an empty string.
 */
#include "datareport/crypto/c_md5.h"

#include "datareport/text/byte_encoding.h"

namespace datareport {

CMD5::CMD5(std::string_view text) : context_(EVP_MD_CTX_new()) {
    if (context_ && EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) {
        context_.reset();
    }
    Update(text);
}

void CMD5::Update(const void* data, size_t length) {
    digestValid_ = false;
    if (context_ && length > 0) {
        EVP_DigestUpdate(context_.get(), data, length);
    }
}

std::string CMD5::Final() {
    if (!context_) {
        return std::string();
    }
    // The padding goes into a copy, so the running state can take more data.
    EvpMdContextPtr copy(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string CMD5::HexDigest() {
    if (!digestValid_) {
        digest_ = HexText(Final());
        digestValid_ = true;
    }
    return digest_;
}

std::string Md5Hex(std::string_view text) { return CMD5(text).HexDigest(); }

}  // namespace datareport
