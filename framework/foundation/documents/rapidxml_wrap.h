#pragma once

// The one way into RapidXML. Every file that parses XML includes this header
// instead of the library's own, so that all of them see RapidXML built without
// exceptions. The parser then reports errors through rapidxml::parse_error_handler,
// which the XML manager defines: it logs the message and throws a private
// exception that the manager's parse call catches, so control never returns into
// the parser and nothing leaves the manager.

#if defined(RAPIDXML_HPP_INCLUDED) && !defined(RAPIDXML_NO_EXCEPTIONS)
#error "RapidXML must be included only through foundation/rapidxml_wrap.h"
#endif

#ifndef RAPIDXML_NO_EXCEPTIONS
#define RAPIDXML_NO_EXCEPTIONS
#endif

#include <rapidxml/rapidxml.hpp>

// The flags every document is parsed with: the defaults (entities translated,
// names and values zero-terminated in place, data nodes kept) plus processing
// instructions as nodes of their own.
inline constexpr int kXMLParseFlags = rapidxml::parse_default | rapidxml::parse_pi_nodes;
