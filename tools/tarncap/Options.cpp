/*
 * Sorts a command's arguments into valued options, flags and positional words, and parses the text
 * of numbers and video sizes. The constructor stops at the first problem and leaves its message in
 * error_, so callers check error() before using the rest. The static parsers return false on bad
 * text and leave their outputs untouched, so defaults set beforehand survive.
 */
#include "tools/tarncap/Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tarncap {

ArgumentList::ArgumentList(const std::vector<std::string>& args, const std::set<std::string>& valued,
                           const std::set<std::string>& flags)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            if (valued.count(arg)) {
                if (i + 1 >= args.size()) {
                    error_ = arg + " needs a value";
                    return;
                }
                // The next word is taken whatever it looks like, even with leading dashes. A
                // repeated option keeps its last value.
                values_[arg] = args[++i];
            } else if (flags.count(arg)) {
                flags_.insert(arg);
            } else {
                error_ = "unknown option " + arg;
                return;
            }
        } else {
            positional_.push_back(arg);
        }
    }
}

std::string ArgumentList::Value(const std::string& name, const std::string& fallback) const
{
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

bool ArgumentList::ParseInteger(const std::string& text, int64_t minimum, int64_t maximum, int64_t* value)
{
    if (text.empty())
        return false;
    // strtoll reports overflow through errno but never clears it, so an old error would reject
    // good text.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < minimum || parsed > maximum)
        return false;
    *value = parsed;
    return true;
}

bool ArgumentList::ParseSeconds(const std::string& text, double* seconds)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(parsed) || parsed <= 0 || parsed > 1e7)
        return false;
    *seconds = parsed;
    return true;
}

bool ArgumentList::ParseVideoSize(const std::string& text, int* width, int* height, double* fps)
{
    size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    // For "640x480@25", x is 3 and at is 7, so the pieces are "640", "480" and "25". Without the @
    // part *fps keeps the caller's value.
    size_t at = text.find('@', x);
    int64_t w = 0, h = 0;
    if (!ParseInteger(text.substr(0, x), 1, 16384, &w))
        return false;
    if (!ParseInteger(text.substr(x + 1, at == std::string::npos ? std::string::npos : at - x - 1), 1, 16384, &h))
        return false;
    if (at != std::string::npos) {
        double rate = 0;
        if (!ParseSeconds(text.substr(at + 1), &rate) || rate > 1000)
            return false;
        *fps = rate;
    }
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

}  // namespace tarncap
