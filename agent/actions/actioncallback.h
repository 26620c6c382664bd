/*
 * actionCallback: the framework hands every take-action command to it (registered under
 * the command name "*").  Configuration commands, the shutdown command and the task
 * library's dispatch grow here.
 */
#ifndef AGENT_ACTIONS_ACTIONCALLBACK_H
#define AGENT_ACTIONS_ACTIONCALLBACK_H

class ZvafxAutomationCapsule;

int actionCallback(ZvafxAutomationCapsule *capsule);

#endif
