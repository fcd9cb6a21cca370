#pragma once
// The XML script layer: the state of a test described as an XML script.
#include <string>

#include "engine/engine_object.h"

class CXmlScript : public CVeltraneBase {
 public:
  using CVeltraneBase::CVeltraneBase;

  virtual void StartXmlStep() = 0;                          // slot 28
  virtual browser::WindowHandle GetDialogWindow() { return 0; }  // slot 29

  // Starts the runner of the XML script at `path`; false when it cannot be read.
  bool StartXmlScript(const std::string& path);

  // An XML script drives the test.
  bool xmlActive = false;
  // Name of the XML step being measured; empty when it has none.
  std::string xmlStepName;
  // The step waits for its element or request mark.
  bool xmlWaitMark = false;
};
