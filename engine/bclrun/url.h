// URL helpers of the uri and urlkit modules.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/bclrun/interp.h"

namespace harbell::bclrun {

UrlParts parseUrl(const std::string& url);
// Lower-cases scheme and host, drops a default port, upper-cases percent
// escapes, decodes escaped unreserved characters and removes dot segments.
void normalizeUrl(UrlParts& u);
// part: "" (the whole URL), scheme, host, port, authority, origin, path,
// pathquery, relative.
std::string formatUrl(const UrlParts& u, const std::string& part);
std::vector<std::pair<std::string, std::string>> splitQuery(const UrlParts& u);
void joinQuery(UrlParts& u, const std::vector<std::pair<std::string, std::string>>& params);
std::string uriEncode(const std::string& s);
std::string uriDecode(const std::string& s);
std::string toLower(std::string s);

}  // namespace harbell::bclrun
