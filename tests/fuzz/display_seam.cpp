// The display's refresh rate comes from the SDL window layer, which the fuzz targets leave out;
// the readers under test never ask for it.

int VelmoraDisplayRefreshHz() {
    return 60;
}
