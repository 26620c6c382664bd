/*
 * Messages and prompts of the deployment commands, over the host's displayMsg,
 * displayCliXmlMsg and vOutputResourceData.
 *
 * Parameter texts hold up to five parameters separated by ',' (by '%' for
 * returnDeploymentErrorMessage); they are split in place (the caller's text is changed),
 * empty pieces skipped, pieces after the fifth ignored.
 *
 * The prompts read standard input a byte at a time (nothing is read ahead of what they
 * take).  At the end of input confirmCommandExection declines (0) and
 * getRemoveOrUninstallReq gives 0: neither asks again for ever.
 */
#ifndef DP_MESSAGES_H
#define DP_MESSAGES_H

inline constexpr const char kDeployControlCatalogue[] = "pxj_ctrl_msg.xml";
inline constexpr const char kGroupUsageCatalogue[] = "ycxgroupsUsg.xml";

void displayOneParamMessage(const char *parameter, const char *id, const char *file, int lineBreak);
void displayTwoParamMessage(const char *parameter1, const char *parameter2, const char *id, const char *file,
                            int lineBreak);
void displayThreeParamMessage(const char *parameter1, const char *parameter2, const char *parameter3, const char *id,
                              const char *file, int lineBreak);
void displayDeploymentWarningMessage(const char *id, char *parameters, const char *file);
void displayDeploymentErrorMessage(const char *id, char *parameters);
/* The controller's message as one line (line feeds removed), malloc; the caller frees it. */
char *returnDeploymentErrorMessage(const char *id, char *parameters);
void displayUnindentedMessage(const char *text, const char *usageFile);
/* 1 for 'Y' or 'y', 0 for 'N', 'n' or the end of input; another answer shows the message with
 * it as the parameter and asks again. */
int confirmCommandExection(const char *id, const char *file);
/* 'r', 'R', 'u' or 'U' as typed; 0 at the end of input. */
char getRemoveOrUninstallReq(const char *subject, const char *file, const char *id);

/* The parameters of a text split at delimiter (in place), at most five. */
int splitParameters(char *text, char delimiter, char *parameters[5]);

#endif
