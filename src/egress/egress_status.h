#pragma once

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvane {

// Where the traffic leaves the proxy, as far as the last probe could tell. A plain value
// with equality by case and payload; a default-constructed status is `unchecked`.
class EgressStatus {
 public:
  // The probe answered and the country is not in the blocked list.
  struct Allowed {
    std::string ip;
    std::string country;
    std::string colo;
    bool operator==(const Allowed&) const = default;
  };
  // The probe answered and the country is in the blocked list.
  struct Blocked {
    std::string ip;
    std::string country;
    std::string colo;
    bool operator==(const Blocked&) const = default;
  };
  // The probe gave no usable answer; `error` says why.
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  // No result yet, or none arrived in time.
  struct Unchecked {
    bool operator==(const Unchecked&) const = default;
  };
  // A probe is under way. Only the engine sets this; the checker never produces it.
  struct Checking {
    bool operator==(const Checking&) const = default;
  };

  using Value = std::variant<Allowed, Blocked, Failed, Unchecked, Checking>;

  EgressStatus() : value_(Unchecked{}) {}
  template <typename Case,
            typename = std::enable_if_t<std::is_constructible_v<Value, Case&&> &&
                                        !std::is_same_v<std::decay_t<Case>, EgressStatus>>>
  EgressStatus(Case&& value) : value_(std::forward<Case>(value)) {}  // NOLINT: implicit on purpose

  static EgressStatus allowed(std::string ip, std::string country, std::string colo) {
    return Allowed{std::move(ip), std::move(country), std::move(colo)};
  }
  static EgressStatus blocked(std::string ip, std::string country, std::string colo) {
    return Blocked{std::move(ip), std::move(country), std::move(colo)};
  }
  static EgressStatus failed(std::string error) { return Failed{std::move(error)}; }
  static EgressStatus unchecked() { return Unchecked{}; }
  static EgressStatus checking() { return Checking{}; }

  const Value& value() const { return value_; }
  template <typename Case>
  bool is() const {
    return std::holds_alternative<Case>(value_);
  }
  // The payload when this status is of case `Case`, else null.
  template <typename Case>
  const Case* get() const {
    return std::get_if<Case>(&value_);
  }

  // The text the menu and the reports show, in the user's language.
  std::string summary() const;

  bool operator==(const EgressStatus&) const = default;

 private:
  Value value_;
};

// The case name and payload, for logs and test failure messages.
std::ostream& operator<<(std::ostream& out, const EgressStatus& status);

}  // namespace halvane
