# Download programs and the wyy task's published list. A stock phone has neither curl nor wget;
# these options add the fake ones, which answer from fixtures/http/ and never leave the machine.
# option: --download-tools[=curl|wget|both]  fake curl and/or wget in /system/bin (default both)
# option: --wyy-list       fixtures/http/wyy.txt: a published list with one expired and one valid link

DOWNLOAD_TOOLS=

opt_download_tools() {
  case ${1:-both} in
    curl|wget|both) DOWNLOAD_TOOLS=${1:-both} ;;
    *) die "--download-tools wants curl, wget or both" ;;
  esac
  after_layout layout_download_tools
}
opt_wyy_list() { after_layout layout_wyy_list; }

layout_download_tools() {
  local bin=$DIR/system/bin
  [[ $DOWNLOAD_TOOLS == wget ]] || make_tool curl "$bin/curl" http
  [[ $DOWNLOAD_TOOLS == curl ]] || make_tool wget "$bin/wget" http
}

layout_wyy_list() {
  mkd 0755 "$FIX/http"
  printf '0orpheus://nm/vip/redeem?code=EXPIRED\n\norpheus://nm/vip/redeem?code=SIMDEVICE\n' >"$FIX/http/wyy.txt"
}
