#pragma once

#include <optional>
#include <string>

namespace station::test {

// One environment variable set (or, with no value, unset) for as long as the object lives;
// what was there before is put back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

} // namespace station::test
