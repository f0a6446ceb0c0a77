# The Debian package of the Linux build (`make package`, through CPack):
#   /usr/bin/station-driver                    the program
#   /usr/lib/station-driver/tools/             the simulators and tools
#   /usr/lib/station-driver/etc -> /etc/station-driver
#                                              the unit's working directory
#                                              holds ./etc, as the program
#                                              looks for ./etc/config.*
#   /etc/station-driver/config.ini             the example, a conffile
#   /lib/systemd/system/station-driver.service the unit
#   /usr/lib/sysusers.d/station-driver.conf    the account it runs as

set(SD_DEPLOY ${CMAKE_SOURCE_DIR}/deploy)
set(SD_PKG ${CMAKE_BINARY_DIR}/package)

install(TARGETS station-driver RUNTIME DESTINATION bin)
foreach(tool station-sim platform-sim data-count raw-publisher)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION lib/station-driver/tools)
  endif()
endforeach()
file(MAKE_DIRECTORY ${SD_PKG})
file(CREATE_LINK /etc/station-driver ${SD_PKG}/etc SYMBOLIC)
install(FILES ${SD_PKG}/etc DESTINATION lib/station-driver)
install(FILES ${CMAKE_SOURCE_DIR}/examples/config.ini DESTINATION /etc/station-driver)
install(FILES ${SD_DEPLOY}/station-driver.service DESTINATION /lib/systemd/system)
install(FILES ${SD_DEPLOY}/debian/sysusers.conf DESTINATION lib/sysusers.d
  RENAME station-driver.conf)
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/licences debian ${SD_PKG}/copyright
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${SD_PKG}/copyright DESTINATION share/doc/station-driver)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME station-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Station driver maintainers <station-driver@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver from UDP acquisition stations to the IoT platform")
set(CPACK_PACKAGE_DESCRIPTION
  "Reads multi-channel samples from acquisition stations over UDP and publishes\n\
them over MQTT or AMQP, registered with Consul and driven by the platform's\n\
command channel. Runs as the systemd service station-driver.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${SD_DEPLOY}/debian/postinst ${SD_DEPLOY}/debian/prerm ${SD_DEPLOY}/debian/postrm
  ${SD_DEPLOY}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
