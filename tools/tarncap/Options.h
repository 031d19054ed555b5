// Small option parsing shared by the tarncap commands: "--name value" and
// "--flag" arguments after the command word, with clear usage errors.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarncap {

class ArgumentList {
public:
    // valued: options that take a value; flags: options that take none.
    ArgumentList(const std::vector<std::string>& args, const std::set<std::string>& valued,
                 const std::set<std::string>& flags);

    // Empty when the arguments parsed; else the usage error.
    const std::string& error() const { return error_; }

    bool Has(const std::string& name) const { return values_.count(name) != 0 || flags_.count(name) != 0; }
    std::string Value(const std::string& name, const std::string& fallback = std::string()) const;
    // Positional arguments, in order.
    const std::vector<std::string>& positional() const { return positional_; }

    // Parsing helpers; each returns false and sets *error for bad text.
    static bool ParseInteger(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value);
    static bool ParseSeconds(const std::string& text, double* seconds);
    // "640x480@25" (the @FPS part may be left out).
    static bool ParseVideoSize(const std::string& text, int* width, int* height, double* fps);

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
    std::vector<std::string> positional_;
    std::string error_;
};

}  // namespace tarncap
