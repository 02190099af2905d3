# The ICE agent (candidates, checks, nomination, consent, restart) over PacketConns.
add_library(vc_rtc_ice_agent STATIC ${CMAKE_CURRENT_LIST_DIR}/agent.cpp)
target_link_libraries(vc_rtc_ice_agent PUBLIC vc_rtc_ice vc_rtc_ice_turn)
