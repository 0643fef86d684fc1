# Runs at install time, so the unit and its start script name the prefix actually chosen
# (`cmake --install BUILD --prefix DIR`), not the one configured.
set(KIVO_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(KIVO_LIBEXECDIR "${CMAKE_INSTALL_PREFIX}/libexec/kivocore")
set(KIVO_DATADIR "${CMAKE_INSTALL_PREFIX}/share/kivocore")
set(out "${KIVO_BUILD_DIR}/packaging")
configure_file("${KIVO_SOURCE_DIR}/packaging/kivocore.service.in" "${out}/kivocore.service" @ONLY)
configure_file("${KIVO_SOURCE_DIR}/packaging/kivocore-start.in" "${out}/kivocore-start" @ONLY)
file(INSTALL "${out}/kivocore.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(INSTALL "${out}/kivocore-start" DESTINATION "${KIVO_LIBEXECDIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
