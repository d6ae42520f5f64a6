// Cross-site-scripting detector: decides whether a byte string, placed into an HTML page, would bring in
// script. It walks the tokens of the HTML5 tokenizer over a fixed blacklist of tags, attributes, URL schemes,
// CSS constructs, charsets, HTTP-EQUIV values and XML-style comments, once as page text and once for each place
// inside a tag where the value could have been pasted.
//
// Thread safety: a pure function over constant tables; any number of threads may call it at once. It never
// fails and allocates nothing on the common path.
#pragma once

#include <string_view>

namespace vorsel::injection {

// True when s would bring script into a page as text, after a tag name, or inside a single-, double- or
// back-quoted attribute value. A complete HTML or XML document given as page text is not an injection.
bool IsXSS(std::string_view s);

}  // namespace vorsel::injection
