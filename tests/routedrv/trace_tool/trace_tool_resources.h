// Resource and command identifiers of the stand-in trace tool.
#pragma once

#define IDD_TRACE 100
#define IDC_HOST 1001
#define IDC_START 1002
#define IDC_COPY_TEXT 1004
#define IDC_COPY_HTML 1005
#define IDC_HOPS 1006
