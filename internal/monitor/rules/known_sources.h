#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::monitor {

class Reporter;

// An IPv4 or IPv6 address as 16 bytes: an IPv4 address, and an IPv4-mapped
// IPv6 one (::ffff:a.b.c.d), as ::ffff:a.b.c.d, so that both forms match the
// same rules.
struct Address {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

// `text` as sshd logs an address; nothing when it is none.
std::optional<Address> ParseAddress(std::string_view text);

// An address and the number of its leading bits that count.
struct Network {
  Address base;    // with the bits past the prefix cleared
  int prefix = 0;  // of the address's own family: 0..32 for IPv4, 0..128 for IPv6
  bool Contains(const Address& address) const;
};

// The network of `address` that a source is learned as: its /24 for IPv4, its
// /64 for IPv6, as text ("192.0.2.0/24", "2001:db8:1:2::/64").
std::string SourceNetwork(const Address& address);

// The key's fingerprint in an accepted publickey login's message, as sshd
// logs it after the port ("... port 22 ssh2: ED25519 SHA256:<base64>"); for a
// certificate, the certificate key's. Empty when there is none.
std::string_view KeyFingerprint(std::string_view message);

// One rule of the known sources: `USER SOURCE [KEY]`.
struct KnownRule {
  std::string user;  // "*": any user
  Network source;
  std::string key;   // "SHA256:..."; empty: any way of logging in
  std::string host;  // "host=NAME": a collector's host, as it names it; empty: any
  int line = 0;      // in the file, from 1
};

// A line of the file that is not a rule, and why.
struct RuleProblem {
  int line = 0;
  std::string what;
};

// The operator's known sources: the rules of one file, in its order. A login
// is known when a rule has its user (or "*"), a network that holds its
// address, and, when the rule names a key, that key's fingerprint from a
// publickey login; the first such rule in the file is the one that says so.
// Immutable once made, so any thread may read it.
class KnownSources {
 public:
  // The rules of `text`, the file `file`'s content. Each line is a rule, or
  // empty, or a comment from '#' on; a line that is neither goes to
  // `*problems` and is left out.
  static std::shared_ptr<const KnownSources> Parse(std::string file, std::string_view text,
                                                   std::vector<RuleProblem>* problems);

  // The first rule that makes the login known; null when none does.
  // `key`: the fingerprint (KeyFingerprint), empty when none.
  // `host`: the sending host on a collector (empty: the local journal, which
  // only rules without a host match).
  const KnownRule* Match(std::string_view user, const Address& address, std::string_view key,
                         std::string_view host = {}) const;
  // "<file>:<line>" of `rule`.
  std::string Name(const KnownRule& rule) const;
  const std::string& file() const { return file_; }
  size_t size() const { return rules_.size(); }

 private:
  struct AddressHash {
    size_t operator()(const std::array<uint8_t, 16>& bytes) const;
  };
  // The rules of one network size: by their network's address, the indices
  // into rules_ of the rules of that network, in file order. A login costs
  // one lookup per size there is, whatever the number of rules.
  struct BySize {
    bool v4 = false;
    int stored_bits = 0;  // of the 16 bytes
    std::unordered_map<std::array<uint8_t, 16>, std::vector<uint32_t>, AddressHash> rules;
  };

  std::string file_;
  std::vector<KnownRule> rules_;
  std::vector<BySize> sizes_;
};

// The operator's known-sources file as one reading found it, with nothing
// said: what the start, a reload and `tarnwick --check` judge it by. It is
// read as the daemon's own files are (a regular file, never through a link
// or a FIFO, at most 1 MiB).
struct KnownSourcesFile {
  // Not OK: the file could not be read, or is too large; it gives no rules.
  base::Status read = base::Status::OK();
  bool missing = false;  // no file: no rules, and nothing wrong
  // It changed while it was read (rewritten in place as it is saved): its
  // text may be half written, and gives no rules.
  bool changed = false;
  std::shared_ptr<const KnownSources> sources;  // never null
  std::vector<RuleProblem> problems;            // the lines that are no rule

  // Whether the file is in error: it cannot be read, or a line is no rule.
  bool faulty() const { return !read.ok() || !problems.empty(); }
};
KnownSourcesFile ReadKnownSources(const std::string& path);

// Reads the known sources from `path`, and says what it found through
// `reporter`: a warning for each of the first few lines that are not a rule
// ("<path>:<n>: <what>") and one of how many more there are; one for a file
// that cannot be read (then: no known sources), such as a link or a FIFO; and
// one line of how many rules apply. No file: no rules, nothing said but that.
// A file that changed while it was read (rewritten in place as it is saved)
// may be taken part-written: then `previous`, the rules in effect (null:
// none), stay, and that is said instead.
std::shared_ptr<const KnownSources> LoadKnownSources(const std::string& path, Reporter& reporter,
                                                     std::shared_ptr<const KnownSources> previous);

// The known sources in effect: the follower reads them for each login while
// a reload may replace them from another thread.
class KnownSourcesSlot {
 public:
  std::shared_ptr<const KnownSources> Get() const { return current_.load(); }
  void Set(std::shared_ptr<const KnownSources> sources) { current_.store(std::move(sources)); }

 private:
  std::atomic<std::shared_ptr<const KnownSources>> current_;
};

}  // namespace tarnwick::monitor
