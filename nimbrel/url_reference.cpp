/*
 * Resolves a reference against a base address. It splits both into scheme, authority, path, query
 * and fragment, picks each part of the target from the reference or the base, and joins the parts
 * back into text. Flags in Parts keep a present but empty part, as in "x?" or "x#", so that
 * recompose writes it back. merge and remove_dot_segments work on the path alone and keep no
 * state, and address_scheme uses the scheme scan on its own.
 */
#include "url_reference.h"

#include <cctype>

namespace nimbrel {

namespace {

// Each has_ flag tells a present but empty part from an absent one: "a?" sets has_query with an
// empty query, while "a" sets neither.
struct Parts {
    std::string scheme;
    bool has_authority = false;
    std::string authority;
    std::string path;
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    std::string fragment;
};

// The cast to unsigned char keeps isalpha and isdigit within their allowed argument range. Only a
// letter may come first; later characters may also be a digit, '+', '-' or '.'.
bool is_scheme_character(char c, bool first) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0) return true;
    return !first && (std::isdigit(u) != 0 || c == '+' || c == '-' || c == '.');
}

// The length of the scheme before the first ":", 0 when there is none.
std::size_t scheme_length(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':') return i;
        // Any other character before the colon means there is no scheme. In "a/b:c" the '/' ends
        // the scan with 0, so the colon stays in the path; ":x" also gives 0.
        if (!is_scheme_character(text[i], i == 0)) return 0;
    }
    return 0;
}

// Splits a reference into its five parts (RFC 3986 appendix B).
Parts split(const std::string& text) {
    Parts parts;
    std::size_t at = scheme_length(text);
    if (at > 0) {
        parts.scheme = text.substr(0, at);
        ++at;
    }
    if (text.compare(at, 2, "//") == 0) {
        const std::size_t end = text.find_first_of("/?#", at + 2);
        parts.has_authority = true;
        parts.authority = text.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
        at = end == std::string::npos ? text.size() : end;
    }
    const std::size_t path_end = text.find_first_of("?#", at);
    parts.path = text.substr(at, path_end == std::string::npos ? std::string::npos : path_end - at);
    at = path_end == std::string::npos ? text.size() : path_end;
    if (at < text.size() && text[at] == '?') {
        const std::size_t end = text.find('#', at);
        parts.has_query = true;
        parts.query = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end == std::string::npos ? text.size() : end;
    }
    if (at < text.size() && text[at] == '#') {
        parts.has_fragment = true;
        parts.fragment = text.substr(at + 1);
    }
    return parts;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string input) {
    std::string output;
    while (!input.empty()) {
        if (input.compare(0, 3, "../") == 0) {
            input.erase(0, 3);
        } else if (input.compare(0, 2, "./") == 0) {
            input.erase(0, 2);
        } else if (input.compare(0, 3, "/./") == 0) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.compare(0, 4, "/../") == 0 || input == "/..") {
            // Keeps the '/' that starts the rest, so "/../c" leaves "/c". Output then loses its
            // last segment, or is emptied when it has no '/'.
            input = input.size() == 3 ? "/" : input.substr(3);
            const std::size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // The search starts at 1, so a segment is moved together with its own leading '/'
            // ("/c"), or up to the next '/' when it has none ("a" of "a/b").
            const std::size_t next = input.find('/', 1);
            output += input.substr(0, next);
            input.erase(0, next == std::string::npos ? input.size() : next);
        }
    }
    return output;
}

// RFC 3986 section 5.2.3.
std::string merge(const Parts& base, const std::string& path) {
    // The base path is cut after its last '/': base "/b/c" with "g" gives "/b/g". A base path with
    // no '/' gives path unchanged, and an authority with an empty path gives "/g".
    if (base.has_authority && base.path.empty()) return "/" + path;
    const std::size_t last = base.path.rfind('/');
    return last == std::string::npos ? path : base.path.substr(0, last + 1) + path;
}

std::string recompose(const Parts& parts) {
    std::string text;
    if (!parts.scheme.empty()) text += parts.scheme + ":";
    if (parts.has_authority) text += "//" + parts.authority;
    text += parts.path;
    if (parts.has_query) text += "?" + parts.query;
    if (parts.has_fragment) text += "#" + parts.fragment;
    return text;
}

}  // namespace

std::string address_scheme(const std::string& address) { return address.substr(0, scheme_length(address)); }

std::string resolve_reference(const std::string& base_text, const std::string& reference) {
    const Parts base = split(base_text);
    const Parts r = split(reference);
    Parts t;
    // A reference with its own scheme replaces everything, including authority and query.
    if (!r.scheme.empty()) {
        t = r;
        t.path = remove_dot_segments(r.path);
    } else {
        if (r.has_authority) {
            t.has_authority = true;
            t.authority = r.authority;
            t.path = remove_dot_segments(r.path);
            t.has_query = r.has_query;
            t.query = r.query;
        } else {
            // An empty path, as in "?x" or "#f", keeps the base path, and keeps the base query
            // unless the reference has one.
            if (r.path.empty()) {
                t.path = base.path;
                t.has_query = r.has_query || base.has_query;
                t.query = r.has_query ? r.query : base.query;
            } else {
                t.path = remove_dot_segments(r.path[0] == '/' ? r.path : merge(base, r.path));
                t.has_query = r.has_query;
                t.query = r.query;
            }
            t.has_authority = base.has_authority;
            t.authority = base.authority;
        }
        t.scheme = base.scheme;
    }
    // The fragment always comes from the reference, whichever branch ran.
    t.has_fragment = r.has_fragment;
    t.fragment = r.fragment;
    return recompose(t);
}

}  // namespace nimbrel
