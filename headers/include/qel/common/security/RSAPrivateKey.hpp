#pragma once

#include <qel/common/QelExport.hpp>
#include <qel/common/security/SSLTypes.hpp>

#include <memory>
#include <string>

namespace qel {

/// An RSA private key. It includes the public key.
///
/// Ownership: owns the key material. A copy has key material of its own and shares no handle. A moved-from key may only
/// be destroyed or assigned to; copying it or calling getPEM() throws SSLException.
/// Thread safety: several threads may call const operations at the same time; anything else needs exclusive access.
class QEL_EXPORT RSAPrivateKey {
public:
    /// Generates a new key with 2048 bits and the public exponent 65537. This takes a noticeable part of a second.
    /// @throws SSLException  "An SSL error occurred at ..."
    RSAPrivateKey();

    /// Loads the first key of a PEM text: "RSA PRIVATE KEY" (PKCS #1, RFC 8017) or "PRIVATE KEY" (PKCS #8, RFC 5958).
    /// Never prompts for a pass phrase. An encrypted key is refused, unless its pass phrase is empty.
    /// @throws SSLException  "RSA private key string is not in a supported format", or "An SSL error occurred at ..."
    explicit RSAPrivateKey(const std::string& pem);

    /// @throws SSLException  the key cannot be duplicated
    RSAPrivateKey(const RSAPrivateKey& other);
    /// @throws SSLException  the key cannot be duplicated; this key is unchanged
    RSAPrivateKey& operator=(const RSAPrivateKey& other);
    RSAPrivateKey(RSAPrivateKey&& other) noexcept;
    RSAPrivateKey& operator=(RSAPrivateKey&& other) noexcept;
    ~RSAPrivateKey();

    /// @return a copy, never null
    /// @throws SSLException  the key cannot be duplicated
    std::unique_ptr<RSAPrivateKey> clone() const;

    /// @return the key as PEM text, "-----BEGIN RSA PRIVATE KEY-----" (PKCS #1). It is not encrypted: protect it.
    /// @throws SSLException  "An SSL error occurred at ..."
    std::string getPEM() const;

    /// @return the handle. This object owns it and keeps it valid until it is destroyed or assigned to. Null only after
    ///         a move.
    EVP_PKEY* get() const noexcept { return mKey.get(); }

private:
    RSA_PTR pShareRSA() const;

    EVP_PKEY_PTR mKey; // holds an RSA key
};

} // namespace qel
