#pragma once
// The certificate shared through the instances' Redis: one hash holding the chain, its key and its version,
// written in one command, without a time to live (it is the certificate in service). The key is a secret:
// it is kept there only as the owner's store keeps the cooldown, so the store must be the owner's own
// (rediss:// with a password across machines).

#include <memory>

#include "acme/certificate_share.hpp"
#include "acme/shared_store.hpp"

namespace acme {

class RedisCertificateShare final : public CertificateShare {
 public:
  explicit RedisCertificateShare(std::shared_ptr<SharedStore> store);

  std::expected<std::optional<std::string>, std::string> version() override;
  // A chain or key longer than this side ever writes, or a field missing, is refused.
  std::expected<std::optional<std::pair<SharedCertificate, std::string>>, std::string> fetch() override;
  std::expected<void, std::string> put(const SharedCertificate& certificate) override;

 private:
  const std::shared_ptr<SharedStore> store_;
  const std::string key_;
};

}  // namespace acme
