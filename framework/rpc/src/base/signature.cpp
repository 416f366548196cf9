#include "veltrine/signature.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

namespace oru::veltrine {

namespace {

std::string base64(const CryptoPP::byte* digest, size_t size) {
    std::string out;
    CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(out), false);
    encoder.Put(digest, size);
    encoder.MessageEnd();
    return out;
}

const CryptoPP::byte* bytes(const std::string& s) { return reinterpret_cast<const CryptoPP::byte*>(s.data()); }

}  // namespace

std::string HmacSignature(std::string key, std::string input) {
    CryptoPP::HMAC<CryptoPP::SHA1> hmac(bytes(key), key.size());
    hmac.Update(bytes(input), input.size());
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    hmac.Final(digest);
    return base64(digest, sizeof digest);
}

std::string Sha1Signature(std::vector<std::string> inputs) {
    CryptoPP::SHA1 sha;
    for (const auto& text : inputs) sha.Update(bytes(text), text.size());
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    sha.Final(digest);
    return base64(digest, sizeof digest);
}

}  // namespace oru::veltrine
