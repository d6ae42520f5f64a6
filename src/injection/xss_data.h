// Hand-maintained data, not generated: these tables were transcribed from the detector's reference tables
// when the detector was written, and there is no generator. Edit them here; the declared counts must match.
//
// Fixed tables of the cross-site-scripting detector. Constant data; safe to read from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "injection/xss_types.h"

namespace vorsel::injection::xss {

inline constexpr std::string_view snippetAtImport = "@IMPORT";
inline constexpr std::string_view snippetBogusComment = "/*/";
inline constexpr std::string_view snippetColonScript = ":SCRIPT";
inline constexpr std::string_view snippetData = "DATA";
inline constexpr std::string_view snippetDoctypeHTML = "DOCTYPE HTML";
inline constexpr std::string_view snippetEntity = "ENTITY";
inline constexpr std::string_view snippetExpression = "EXPRESSION";
inline constexpr std::string_view snippetHTML = "HTML";
inline constexpr std::string_view snippetHandler = ":HANDLER";
inline constexpr std::string_view snippetHead = "HEAD";
inline constexpr std::string_view snippetImport = "IMPORT";
inline constexpr std::string_view snippetInputBox = "INPUTBOX";
inline constexpr std::string_view snippetJava = "JAVA";
inline constexpr std::string_view snippetJavascript = "JAVASCRIPT";
inline constexpr std::string_view snippetKCF = "KCF";
inline constexpr std::string_view snippetLink = "LINK";
inline constexpr std::string_view snippetMacFarsi = "MAC-FARSI";
inline constexpr std::string_view snippetMsgBox = "MSGBOX";
inline constexpr std::string_view snippetObject = "OBJECT";
inline constexpr std::string_view snippetOnError = "ONERROR";
inline constexpr std::string_view snippetRefresh = "REFRESH";
inline constexpr std::string_view snippetSetCookie = "SET-COOKIE";
inline constexpr std::string_view snippetStyle = "STYLE";
inline constexpr std::string_view snippetSystem = "SYSTEM";
inline constexpr std::string_view snippetURL = "URL(";
inline constexpr std::string_view snippetUTF7a = "UTF-7";
inline constexpr std::string_view snippetUTF7b = "UTF7";
inline constexpr std::string_view snippetVbscript = "VBSCRIPT";
inline constexpr std::string_view snippetViewSource = "VIEW-SOURCE";
inline constexpr std::string_view snippetXML = "XML";
inline constexpr std::string_view snippetXMLProlog = "XML VERSION=\"1.0\"";
inline constexpr std::string_view snippetXScriptlet = "X-SCRIPTLET";
inline constexpr std::string_view snippetXlink = "XLINK";
inline constexpr std::string_view snippetMimeGIF = ".GIF";
inline constexpr std::string_view snippetMimePNG = ".PNG";
inline constexpr std::string_view snippetMimeJPG = ".JPG";
inline constexpr std::string_view snippetMimeJPEG = ".JPEG";
inline constexpr std::string_view snippetMimeTTF = ".TTF";
inline constexpr std::string_view snippetMimeWOFF = ".WOFF";
inline constexpr std::string_view snippetMimeEOT = ".EOT";
inline constexpr std::string_view snippetMimeOTF = ".OTF";
inline constexpr std::string_view snippetMimeWOFF2 = ".WOFF2";
inline constexpr std::string_view snippetMimeSWF = ".SWF";
inline constexpr std::string_view snippetMimePreziKEG = ".KEG";

inline constexpr std::size_t kBlackTagsCount = 16;
inline constexpr std::size_t kBlackAttrCount = 24;
inline constexpr std::size_t kObjAttrCount = 3;
inline constexpr std::size_t kXSSEventsCount = 187;

// Tag names that are black whatever their attributes (upper case, compared in the equality form).
extern const std::array<std::string_view, kBlackTagsCount> blacktags;
// Attribute names and the test their value gets, tried in this order.
extern const std::array<xsstoken, kBlackAttrCount> blackattr;
// Attributes that are black inside an OBJECT tag, consulted after blackattr.
extern const std::array<xsstoken, kObjAttrCount> objattr;
// Upper-case event-handler attribute names in their listed order (lookups use a sorted copy).
extern const std::array<std::string_view, kXSSEventsCount> xssEventsList;

}  // namespace vorsel::injection::xss
