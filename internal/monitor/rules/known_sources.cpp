#include "internal/monitor/rules/known_sources.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <utility>

#include "internal/monitor/output/report.h"
#include "internal/monitor/state/safe_file.h"

namespace tarnwick::monitor {
namespace {

// A file of known sources larger than this is not read: far more than the
// rules an operator writes by hand (some 20,000 lines).
constexpr size_t kLargestFile = 1 << 20;

// The bad lines of one reading that are named, each in a warning of its own;
// one more line says how many others there are.
constexpr size_t kNamedProblems = 5;

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// "SHA256:" and 43 base64 digits, as ssh-keygen -l and sshd print a key's
// fingerprint (no padding).
bool IsFingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "SHA256:";
  if (!text.starts_with(kPrefix) || text.size() != kPrefix.size() + 43) return false;
  return std::all_of(text.begin() + kPrefix.size(), text.end(), IsBase64);
}

// Clears the bits of `address` past the first `bits` of its 16 bytes.
// The mask of the first `bits` (0 to 64) of a big-endian 64-bit half.
uint64_t HalfMask(int bits) {
  return bits <= 0 ? 0 : bits >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - bits);
}

uint64_t LoadHalf(const uint8_t* bytes) {
  uint64_t half = 0;
  for (int i = 0; i < 8; ++i) half = half << 8 | bytes[i];
  return half;
}

void StoreHalf(uint64_t half, uint8_t* bytes) {
  for (int i = 7; i >= 0; --i, half >>= 8) bytes[i] = static_cast<uint8_t>(half);
}

// Clears the bits of `address` past the first `bits` of its 16 bytes. For
// every login and every size of network among the rules: two masks.
void ClearPast(Address* address, int bits) {
  StoreHalf(LoadHalf(address->bytes.data()) & HalfMask(bits), address->bytes.data());
  StoreHalf(LoadHalf(address->bytes.data() + 8) & HalfMask(bits - 64), address->bytes.data() + 8);
}

// The bits of a prefix of `address`'s own family, counted in its 16 bytes.
int StoredBits(const Address& address, int prefix) { return address.v4 ? prefix + 96 : prefix; }

// What tells one content of a file from another: a rewrite in place changes
// its size or its times, a file renamed over it its inode.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {};
  timespec changed = {};
  bool operator==(const FileVersion& other) const {
    const auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return device == other.device && inode == other.inode && size == other.size &&
           same(modified, other.modified) && same(changed, other.changed);
  }
};

// The version of the file at `path` itself (a link is not followed); none
// when there is no such file.
std::optional<FileVersion> VersionOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileVersion{.device = st.st_dev,
                     .inode = st.st_ino,
                     .size = st.st_size,
                     .modified = st.st_mtim,
                     .changed = st.st_ctim};
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r", at);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// The rule of `words`, or why there is none. What it says of a word that is
// not what it should be is its length, never its bytes: the line may be from
// a file that is not the operator's rules (a secret at hand, pasted or
// linked), and a warning goes where more people read it.
std::optional<KnownRule> ParseRule(std::vector<std::string_view> words, std::string* what) {
  const auto bytes = [](std::string_view word) { return std::to_string(word.size()) + " bytes"; };
  // A collector's host that the rule is for, last: "host=NAME".
  constexpr std::string_view kHost = "host=";
  const size_t given = words.size();
  std::string host;
  if (words.size() > 2 && words.back().starts_with(kHost)) {
    host = std::string(words.back().substr(kHost.size()));
    words.pop_back();
    if (host.empty()) {
      *what = "no host after host=";
      return std::nullopt;
    }
  }
  if (words.size() < 2 || words.size() > 3) {
    *what = "expected USER SOURCE [KEY], found " + std::to_string(given) + " words";
    return std::nullopt;
  }
  KnownRule rule;
  rule.host = std::move(host);
  rule.user = std::string(words[0]);
  const std::string_view source = words[1];
  const size_t slash = source.find('/');
  const std::string_view written = source.substr(0, slash);
  const std::optional<Address> address = ParseAddress(written);
  if (!address) {
    *what = "not an address: " + bytes(written);
    return std::nullopt;
  }
  // An IPv4-mapped address written as IPv6 (::ffff:0:0/96) counts its prefix
  // over 128 bits; it stands for the IPv4 network of 96 bits fewer.
  const bool mapped = address->v4 && written.find(':') != std::string_view::npos;
  const int least = mapped ? 96 : 0;
  const int most = address->v4 && !mapped ? 32 : 128;
  int prefix = most;
  if (slash != std::string_view::npos) {
    const std::string_view digits = source.substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        prefix < least || prefix > most) {
      *what = "not a prefix length (" + std::to_string(least) + " to " + std::to_string(most) +
              "): " + bytes(digits);
      return std::nullopt;
    }
  }
  rule.source.base = *address;
  rule.source.prefix = prefix - least;
  ClearPast(&rule.source.base, StoredBits(*address, rule.source.prefix));
  // 10.9.0.77/24: the network meant is not sure (10.9.0.0/24, or the host
  // 10.9.0.77/32?), so the rule is refused, as sshd's Match Address does.
  if (rule.source.base.bytes != address->bytes) {
    *what = "bits set past the prefix length";
    return std::nullopt;
  }
  if (words.size() == 3) {
    if (!IsFingerprint(words[2])) {
      *what = "not a key fingerprint (SHA256: and 43 base64 digits): " + bytes(words[2]);
      return std::nullopt;
    }
    rule.key = std::string(words[2]);
  }
  return rule;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  // A NUL would end the text for inet_pton: "192.0.2.10\0junk" is no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The zone after '%' names the interface that a link-local address was
  // reached by; which address it is does not depend on it.
  const size_t percent = text.find('%');
  const bool zoned = percent != std::string_view::npos;
  if (zoned && percent + 1 == text.size()) return std::nullopt;
  text = text.substr(0, percent);
  if (text.empty() || text.size() > 45) return std::nullopt;
  char zero_ended[46];
  std::memcpy(zero_ended, text.data(), text.size());
  zero_ended[text.size()] = '\0';
  Address address;
  uint8_t v4[4];
  if (inet_pton(AF_INET, zero_ended, v4) == 1) {
    if (zoned) return std::nullopt;  // an IPv4 address has no zone
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
    std::copy(v4, v4 + 4, address.bytes.begin() + 12);
    address.v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, zero_ended, address.bytes.data()) != 1) return std::nullopt;
  address.v4 = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
  return address;
}

bool Network::Contains(const Address& address) const {
  if (address.v4 != base.v4) return false;
  Address masked = address;
  ClearPast(&masked, StoredBits(address, prefix));
  return masked.bytes == base.bytes;
}

std::string SourceNetwork(const Address& address) {
  Address masked = address;
  ClearPast(&masked, address.v4 ? 96 + 24 : 64);
  if (masked.v4) {
    // By hand: it is made for every login, and inet_ntop costs more than the rest.
    char text[sizeof "255.255.255.0/24"];
    char* at = text;
    for (size_t i = 12; i < 15; ++i) {
      const unsigned byte = masked.bytes[i];
      if (byte >= 100) *at++ = static_cast<char>('0' + byte / 100);
      if (byte >= 10) *at++ = static_cast<char>('0' + byte / 10 % 10);
      *at++ = static_cast<char>('0' + byte % 10);
      *at++ = '.';
    }
    return std::string(text, at) + "0/24";
  }
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, masked.bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

std::string_view KeyFingerprint(std::string_view message) {
  // The user's name comes before " from " and holds no space; what follows
  // the port is sshd's own.
  const size_t port = message.find(" port ");
  if (port == std::string_view::npos) return {};
  const size_t at = message.find(" SHA256:", port);
  if (at == std::string_view::npos) return {};
  std::string_view rest = message.substr(at + 1);
  return rest.substr(0, rest.find_first_of(" \t\n"));
}

std::shared_ptr<const KnownSources> KnownSources::Parse(std::string file, std::string_view text,
                                                        std::vector<RuleProblem>* problems) {
  auto sources = std::make_shared<KnownSources>();
  sources->file_ = std::move(file);
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;
    std::string what;
    std::optional<KnownRule> rule = ParseRule(words, &what);
    if (!rule) {
      problems->push_back({number, std::move(what)});
      continue;
    }
    rule->line = number;
    const auto index = static_cast<uint32_t>(sources->rules_.size());
    const bool v4 = rule->source.base.v4;
    const int bits = StoredBits(rule->source.base, rule->source.prefix);
    auto size = std::find_if(sources->sizes_.begin(), sources->sizes_.end(),
                             [&](const BySize& s) { return s.v4 == v4 && s.stored_bits == bits; });
    if (size == sources->sizes_.end()) {
      sources->sizes_.push_back({.v4 = v4, .stored_bits = bits, .rules = {}});
      size = std::prev(sources->sizes_.end());
    }
    size->rules[rule->source.base.bytes].push_back(index);
    sources->rules_.push_back(std::move(*rule));
  }
  return sources;
}

size_t KnownSources::AddressHash::operator()(const std::array<uint8_t, 16>& bytes) const {
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, bytes.data(), 8);
  std::memcpy(&low, bytes.data() + 8, 8);
  return std::hash<uint64_t>()(high * 0x9e3779b97f4a7c15ULL ^ low);
}

const KnownRule* KnownSources::Match(std::string_view user, const Address& address,
                                     std::string_view key, std::string_view host) const {
  const KnownRule* first = nullptr;
  for (const BySize& size : sizes_) {
    if (size.v4 != address.v4) continue;
    Address masked = address;
    ClearPast(&masked, size.stored_bits);
    const auto found = size.rules.find(masked.bytes);
    if (found == size.rules.end()) continue;
    for (const uint32_t i : found->second) {
      const KnownRule& rule = rules_[i];
      if (first != nullptr && first->line < rule.line) break;
      if ((rule.user == "*" || rule.user == user) && (rule.key.empty() || rule.key == key) &&
          (rule.host.empty() || rule.host == host)) {
        first = &rule;
        break;
      }
    }
  }
  return first;
}

std::string KnownSources::Name(const KnownRule& rule) const {
  return file_ + ":" + std::to_string(rule.line);
}

KnownSourcesFile ReadKnownSources(const std::string& path) {
  KnownSourcesFile file;
  const std::optional<FileVersion> before = VersionOf(path);
  std::string text;
  // Opened as the daemon's own files are: a link is not followed, so the
  // lines of a file elsewhere never reach a warning.
  file.read = ReadRegularFile(AT_FDCWD, path.c_str(), path, /*follow=*/false, kLargestFile, &text,
                              &file.missing);
  if (file.read.ok() && VersionOf(path) != before) {
    file.changed = true;
  } else if (file.read.ok() && text.size() > kLargestFile) {
    file.read =
        base::Status::Error("larger than " + std::to_string(kLargestFile) + " bytes: " + path);
  }
  if (!file.read.ok() || file.changed) text.clear();
  file.sources = KnownSources::Parse(path, text, &file.problems);
  return file;
}

std::shared_ptr<const KnownSources> LoadKnownSources(const std::string& path, Reporter& reporter,
                                                     std::shared_ptr<const KnownSources> previous) {
  KnownSourcesFile file = ReadKnownSources(path);
  if (!file.read.ok()) {
    reporter.Failed(Failure::kReadKnownSources, file.read.message());
    return file.sources;
  }
  if (file.changed) {
    reporter.KnownSourcesChanged(path, previous != nullptr ? previous->size() : 0);
    return previous != nullptr ? std::move(previous) : file.sources;
  }
  const size_t named = std::min(file.problems.size(), kNamedProblems);
  for (size_t i = 0; i < named; ++i) {
    reporter.BadKnownRule(path + ":" + std::to_string(file.problems[i].line),
                          file.problems[i].what);
  }
  if (file.problems.size() > named) {
    reporter.MoreBadKnownRules(path, file.problems.size() - named);
  }
  reporter.KnownSourcesRead(path, file.sources->size());
  return file.sources;
}

}  // namespace tarnwick::monitor
