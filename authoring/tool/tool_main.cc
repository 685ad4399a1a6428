#include "authoring/tool/drevix_tool.h"

int main(int argc, char** argv) { return drevix::drevixToolMain(argc, argv); }
