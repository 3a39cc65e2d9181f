/*
 * Starts the wxWidgets program: the macro supplies the entry point that creates CKestrelApp.
 */
#include "kestrel/app/KestrelApp.h"

wxIMPLEMENT_APP(CKestrelApp);
