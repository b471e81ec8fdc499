#include "agent/sessions/import_transfer.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kLargest = 16u << 20;
constexpr uint32_t kStaleSize = 1u << 20;
constexpr std::string_view kValue = "MaximumTransferLength";
constexpr plat::Hive kHive = plat::Hive::LocalMachine;

// A model is the device's vendor and product ids in hex; anything else (a separator above all)
// would name some other key.
bool isModel(const std::string& model) {
  return model.size() == 8 && std::all_of(model.begin(), model.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string keyOf(const std::string& model) {
  return "SYSTEM\\CurrentControlSet\\Control\\usbstor\\" + model;
}

}  // namespace

std::optional<uint32_t> parseTransferSize(std::string_view text) {
  // Nine digits are enough for 16777216 and keep stoull far from overflow; signs and spaces are
  // refused.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const uint64_t n = std::stoull(std::string(text));
  // 65536 is 16 pages and passes, while 5000 leaves a remainder of 904 and fails.
  if (n < kPage || n > kLargest || n % kPage != 0) return std::nullopt;
  return static_cast<uint32_t>(n);
}

uint32_t importTransfer() {
  const std::string value = plat::host().env->getenv("DORV_IMPORT_MAX_TRANSFER").value_or("");
  if (value.empty() || value == "0" || value == "default") return 0;
  if (auto size = parseTransferSize(value)) return *size;
  log::warn("DORV_IMPORT_MAX_TRANSFER ignored: bytes, a multiple of 4096 up to 16 MiB, or «default»",
            {{"value", value}});
  return 0;
}

std::function<void()> bigTransfers(const std::string& model) {
  auto nothing = [] {};
  if (!isModel(model)) return nothing;
  const std::string key = keyOf(model);
  const uint32_t size = importTransfer();
  if (size == 0) {
    dropStaleTransfer(key);
    return nothing;
  }
  auto registry = plat::host().registry;
  auto created = registry->createKey(kHive, key);
  if (!created) {
    log::warn("usbstor transfer length", {{"model", model}, {"err", created.error()}});
    return nothing;
  }
  if (!*created) {
    log::info("usbstor transfer length: the key is there already, not touched", {{"model", model}});
    return nothing;
  }
  const Error err = registry->set(kHive, key, kValue, plat::RegValue::ofDword(size));
  log::info("usbstor transfer length", {{"model", model}, {"bytes", static_cast<int64_t>(size)}, {"err", err}});
  return [registry, key] { (void)registry->deleteKey(kHive, key); };
}

void dropStaleTransfer(const std::string& key) {
  auto& registry = *plat::host().registry;
  auto exists = registry.keyExists(kHive, key);
  if (!exists || !*exists) return;
  auto count = registry.valueCount(kHive, key);
  auto value = registry.get(kHive, key, kValue);
  // A second value would be lost with the key, so the key goes only if this value is alone in it.
  if (!count || *count != 1 || !value || !*value) return;
  const plat::RegValue& v = **value;
  if (v.type != plat::RegValue::Type::Dword || v.dword != kStaleSize) return;
  const Error err = registry.deleteKey(kHive, key);
  log::info("usbstor transfer length: stale 1 MiB key removed", {{"key", key}, {"err", err}});
}

}  // namespace dorv::agent
