/* Test bed: plays a script on the real operator dialog (gui_autopilot.cpp).
 * Only the bridge calls these, on the GUI thread. */
#ifndef ORDANEL_GUI_GUI_AUTOPILOT_H
#define ORDANEL_GUI_GUI_AUTOPILOT_H

class OperatorDialog;

/* Reads the script and drives d from now on; false (reason printed to
 * stderr) when the script cannot be read or is not valid. */
bool gui_autopilot_start(OperatorDialog &d, const char *script);
/* The dialog shows page ("status", "swipe", "keyed" or "phone"). */
void gui_autopilot_page(OperatorDialog &d, const char *page);
void gui_autopilot_stop();

#endif
