// Every emulated device, one line each: BOARD_DEVICE(ClassName). The class derives
// from board::Device, lives in its own file and defines its instance with
// BOARD_DEVICE_INSTANCE(ClassName). Included twice by registry.cpp; no guard.
BOARD_DEVICE(VehicleController)
BOARD_DEVICE(DistanceConverter)
BOARD_DEVICE(Camera)
BOARD_DEVICE(Vpe)
BOARD_DEVICE(OmapDrm)
