# The TURN client: allocations over UDP or TCP, permissions, channels, refresh; the relayed
# side is a PacketConn.
add_library(vc_rtc_ice_turn STATIC ${CMAKE_CURRENT_LIST_DIR}/turn_client.cpp)
target_link_libraries(vc_rtc_ice_turn PUBLIC vc_rtc_ice)
