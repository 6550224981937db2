#include "corvanta/server/cli/command.hpp"

namespace corvanta::server {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Result<std::string, std::string> Command::run() const {
    using R = Result<std::string, std::string>;
    return std::visit(
        Overloaded{
            [](const kind::Serve&) -> R {
                return Err{
                    std::string("serving runs in the foreground: run corvanta-server without a command")};
            },
            [](const kind::Help&) -> R { return std::string(kUsageText); },
            [](const kind::Version&) -> R { return version_text(); },
            [this](const kind::Check&) -> R {
                return std::string("The settings are fine") +
                       (config.open_publish ? ": open to the public (anyone may publish without the key)"
                                            : "") +
                       ".\n";
            },
            [](const auto&) -> R { return Err{std::string("this command isn't available in this build")}; },
        },
        kind);
}

}  // namespace corvanta::server
