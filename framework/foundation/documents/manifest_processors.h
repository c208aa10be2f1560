#pragma once

// The element processors that read a manifest document ("manifest" under the
// root processor; "file", "preupdate" and "postupdate" under "manifest") into a
// CManifest. The context handed to the XML manager is the address of a
// CManifest pointer.

class IXMLProcessor;

// Links the manifest processors into the processor tree. Linking again changes nothing.
void RegisterManifestProcessors();

// The processor of the "manifest" element, for code that links its own children under it.
IXMLProcessor& GetManifestXMLProcessor();
