// The router model of the board: a setting under the root, 1 (standard) when absent.
#include "orv_dal.h"
#include "orv_root.h"

#include <stdio.h>

#define ROUTER_MODEL_FILE "/etc/orv/router_model"

extern "C" {

int azo_getRouterModel(void)
{
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(ROUTER_MODEL_FILE, path, sizeof(path)))
    return 1;
  FILE *f = fopen(path, "re");
  if (f == nullptr)
    return 1;
  int model = 1;
  if (fscanf(f, "%d", &model) != 1 || (model != 1 && model != 2))
    model = 1;
  fclose(f);
  return model;
}

}  // extern "C"
