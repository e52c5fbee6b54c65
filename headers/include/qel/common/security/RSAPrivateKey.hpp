#pragma once

#include <qel/common/QelExport.hpp>
#include <qel/common/security/SSLTypes.hpp>

#include <memory>
#include <string>

namespace qel {

/// An RSA private key, of which the public key is a part.
///
/// Copies own key material of their own and share no handle. A key that was moved from may only be assigned to or
/// destroyed; copying it or asking for its text throws SSLException.
/// Thread safety: const operations from several threads at the same time; anything else by one thread.
class QEL_EXPORT RSAPrivateKey {
public:
    /// Generates a new key: 2048 bits, public exponent 65537. Takes a good part of a second.
    /// @throws SSLException  "An SSL error occurred at ..."
    RSAPrivateKey();

    /// Loads the first key of a PEM text: "RSA PRIVATE KEY" (PKCS #1, RFC 8017) or "PRIVATE KEY" (PKCS #8, RFC 5958).
    /// An encrypted key is refused without asking anybody for a pass phrase; only one that was encrypted under the
    /// empty pass phrase loads.
    /// @throws SSLException  "RSA private key string is not in a supported format", or "An SSL error occurred at ..."
    explicit RSAPrivateKey(const std::string& pem);

    /// @throws SSLException  the key could not be duplicated
    RSAPrivateKey(const RSAPrivateKey& other);
    /// @throws SSLException  the key could not be duplicated; this one is as it was
    RSAPrivateKey& operator=(const RSAPrivateKey& other);
    RSAPrivateKey(RSAPrivateKey&& other) noexcept;
    RSAPrivateKey& operator=(RSAPrivateKey&& other) noexcept;
    ~RSAPrivateKey();

    /// @return a copy, never null
    /// @throws SSLException  the key could not be duplicated
    std::unique_ptr<RSAPrivateKey> clone() const;

    /// @return the key as PEM text, "-----BEGIN RSA PRIVATE KEY-----" (PKCS #1), not encrypted: whoever stores it
    ///         must protect it
    /// @throws SSLException  "An SSL error occurred at ..."
    std::string getPEM() const;

    /// @return the handle, owned by this object and valid as long as it; null only after a move
    EVP_PKEY* get() const noexcept { return mKey.get(); }

private:
    RSA_PTR pShareRSA() const;

    EVP_PKEY_PTR mKey; // holds an RSA key
};

} // namespace qel
