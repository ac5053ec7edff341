/*
 * Saves a variable's earlier value before changing it and restores it on destruction, so objects
 * for the same name must end in reverse order.
 */
#include "support/ScopedEnv.h"

#include <cstdlib>

namespace station::test {

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value)
    : m_name(name)
{
    if (const char* old = std::getenv(name)) m_previous = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (m_previous) ::setenv(m_name.c_str(), m_previous->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

} // namespace station::test
