// Resource identifiers of the Windows program (kestrel.rc), shared with the code that loads them.
#pragma once

#define IDS_ABOUTBOX  101
#define IDR_MAINFRAME 128
