#include "egress/egress_status.h"

namespace halvane {
namespace {

// "(" ip [" · " colo] ")": the data centre is shown only when the reply named one.
std::string addressPart(const std::string& ip, const std::string& colo) {
  std::string text = "(" + ip;
  if (!colo.empty()) text += " \u00B7 " + colo;
  return text + ")";
}

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string EgressStatus::summary() const {
  return std::visit(
      Overloaded{
          [](const Allowed& s) { return s.country + " " + addressPart(s.ip, s.colo); },
          [](const Blocked& s) {
            return "受限地区 " + s.country + "! " + addressPart(s.ip, s.colo);
          },
          [](const Failed& s) { return "检测异常 (" + s.error + ")"; },
          [](const Unchecked&) { return std::string("未检测"); },
          [](const Checking&) { return std::string("检测中..."); },
      },
      value_);
}

std::ostream& operator<<(std::ostream& out, const EgressStatus& status) {
  std::visit(Overloaded{
                 [&](const EgressStatus::Allowed& s) {
                   out << "allowed(ip: " << s.ip << ", country: " << s.country
                       << ", colo: " << s.colo << ")";
                 },
                 [&](const EgressStatus::Blocked& s) {
                   out << "blocked(ip: " << s.ip << ", country: " << s.country
                       << ", colo: " << s.colo << ")";
                 },
                 [&](const EgressStatus::Failed& s) { out << "failed(" << s.error << ")"; },
                 [&](const EgressStatus::Unchecked&) { out << "unchecked"; },
                 [&](const EgressStatus::Checking&) { out << "checking"; },
             },
             status.value());
  return out;
}

}  // namespace halvane
