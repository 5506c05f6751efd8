#pragma once
// quorvelctl config oauth-login FILE: a person's OAuth login for the mail,
// whose refresh token goes into section OAuth of FILE.
#include <string>
#include <vector>

// `args`: "oauth-login" and FILE. Returns the exit status.
int RunOAuthLoginCommand(const std::vector<std::string>& args);
