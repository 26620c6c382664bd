/*
 * A caller of libgsv written in C against gsv.h alone: it names the identity manager's types
 * and statuses and reads the process-wide values the library exports.  Exit 0 when every
 * check held; each failed check prints one line.
 */
#include "gsv.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                              \
        }                                                            \
    } while (0)

int main(int argc, char **argv) {
    const char *program = argc > 0 ? strrchr(argv[0], '/') : NULL;
    program = program ? program + 1 : (argc > 0 ? argv[0] : "");

    /* Before the manager exists: the documented starting values. */
    CHECK(GSV_IM_DIGEST_ALGORITHM_IN_EFFECT != NULL && strcmp(GSV_IM_DIGEST_ALGORITHM_IN_EFFECT, "SHA256") == 0);
    CHECK(GSV_OwnerProc == 1);
    CHECK(GSV_OwnProcessName[0] == '\0');
    CHECK(sizeof GSV_OwnProcessName == 256 && sizeof GSV_OwnHostName == 256);

    GSV_IM_Status_t status = GSV_IM_SUCCESS;
    int32_t raw = 0;
    GSV_IM_EntityType_t type = GSV_IM_Entity_USER;
    GSV_IM_IdentityData_t user = GSV_IM_CreateIdentityData(type, "c-client", NULL, NULL, "host1", NULL, NULL, NULL,
                                                           NULL, NULL, NULL, 0, &raw);
    status = (GSV_IM_Status_t)raw;
    CHECK(user != NULL);
    CHECK(status == GSV_IM_SUCCESS);

    /* A bad type names its status. */
    CHECK(GSV_IM_CreateIdentityData(5, "x", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, &raw) == NULL);
    CHECK(raw == GSV_IM_INVALID_INPUT);

    /* Registering makes the manager, which sets the process-wide values. */
    int64_t id = 0;
    GSV_IM_RegisterEntity(user, &id, &raw);
    CHECK(raw == GSV_IM_SUCCESS);
    CHECK(id > 0);
    CHECK(strcmp(GSV_IM_DIGEST_ALGORITHM_IN_EFFECT, "SHA256") == 0);
    CHECK(GSV_OwnHostName[0] != '\0');
    CHECK(strncmp(GSV_OwnProcessName, program, 15) == 0);
    CHECK(GSV_OwnerProc == 4); /* "gsv_c_client": any other process */

    int entityType = 0;
    CHECK(GSV_IM_GetEntityDataType(user, &entityType) == GSV_IM_SUCCESS);
    CHECK(entityType == GSV_IM_Entity_USER);
    char name[32];
    GSV_IM_Data_Parm_t parm = GSV_IM_DataParm_EntityName;
    CHECK(GSV_IM_GetIdentityDataParm(user, parm, name, sizeof name) == 8);
    CHECK(strcmp(name, "c-client") == 0);

    GSV_IM_Permission_Scope_t scope = GSV_IM_Permit_TakeAction;
    CHECK(GSV_IM_CheckPermissionAuthorized(id, scope, "hub1", NULL) == 0);
    GSV_IM_Compatibility_Options_t option = GSV_IM_COMPAT_EXPIRY_BYPASS;
    CHECK(GSV_IM_CompatibilityProcessMode((uint32_t)option) == GSV_IM_SUCCESS);
    CHECK(GSV_IM_CompatibilityProcessMode(2) == GSV_IM_COMPAT_UNSUPPORTED);

    GSV_IM_DeregisterEntity(id, &raw);
    CHECK(raw == GSV_IM_SUCCESS);
    GSV_IM_DeregisterEntity(id, &raw);
    CHECK(raw == GSV_IM_NOT_REGISTERED);
    CHECK(GSV_IM_ReleaseIdentityData(user) == GSV_IM_SUCCESS);
    GSV_IM_ShutdownManager();
    GSV_IM_RegisterEntity(NULL, &id, &raw);
    CHECK(raw == GSV_IM_MANAGER_UNAVAILABLE);

    /* The statuses keep their numbers. */
    CHECK(GSV_IM_PERMIT_AUTHORIZED == 1024 && GSV_IM_TOKEN_FORMAT == 2027 && GSV_IM_TOKEN_EXPIRED == 2038 &&
          GSV_IM_INTEGRITY_NOT_ARRAY == 2044);
    CHECK(GSV_IM_DataParm_Object == 15 && GSV_IM_Permit_AutoReflex == 4 && GSV_IM_Entity_PERMISSION == 4);

    if (failures == 0) printf("gsv_c_client: all checks held\n");
    return failures == 0 ? 0 : 1;
}
