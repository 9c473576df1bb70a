@echo off
rem The acceptance run of zel-tun-helper on this machine. Run as administrator,
rem with the operator's zip unpacked beside this folder (or name its folder):
rem   run.cmd [FOLDER of zel-tun-helper.exe and zel-tun-ctl.exe]
rem It installs the helper with a stand-in core, checks it, and removes it all
rem again. One line per promise (PASS, FAIL, NOT SHOWN), then a summary; the
rem results, filters and logs stay in "out" here. Exit 0 when nothing failed.
setlocal
"%~dp0zel-acceptance.exe" %*
exit /b %ERRORLEVEL%
