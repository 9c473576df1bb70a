@echo off
rem Stops and removes the helper's service, its cores and the split-default
rem routes they left, and waits until the service is gone. Run as
rem administrator. Uses the installed zel-tun-helper.exe (the file the
rem service is registered with), or the one beside this script.
rem   ZEL_WAIT_SECONDS   how long to wait for the removal (default 60)
rem Exit 0: gone (or never installed). Otherwise one line on standard error:
rem   4 --uninstall failed   5 still registered after the wait   8 the brand sidecar beside it cannot be read
setlocal EnableExtensions
set "HERE=%~dp0"
if not defined ZEL_WAIT_SECONDS set "ZEL_WAIT_SECONDS=60"
rem The service's name, as the helper beside this script takes it from the
rem brand sidecar there (zel-tun-ctl brand).
set "SERVICE="
for /f "tokens=1,* delims==" %%a in ('call "%~dp0zel-tun-ctl.exe" brand 2^>nul') do if "%%a"=="serviceName" set "SERVICE=%%b"
if not defined SERVICE goto no_brand

sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 goto not_installed
rem The installed program's folder, wherever this script was run from.
set "IMAGE="
for /f "tokens=2,*" %%a in ('reg query "HKLM\System\CurrentControlSet\Services\%SERVICE%" /v ImagePath 2^>nul ^| find "ImagePath"') do set "IMAGE=%%b"
if not defined IMAGE goto not_installed
set "IMAGE=%IMAGE:"=%"
for %%f in ("%IMAGE%") do set "TARGET=%%~dpf"
if not exist "%TARGET%zel-tun-helper.exe" set "TARGET=%HERE%"
rem Stops the service, deletes it, waits for the stop, removes the routes.
"%TARGET%zel-tun-helper.exe" --uninstall
if errorlevel 1 goto uninstall_failed
set /a "LEFT=%ZEL_WAIT_SECONDS%"
:wait_gone
sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 goto gone
if %LEFT% LEQ 0 goto still_registered
set /a "LEFT-=1"
ping -n 2 127.0.0.1 >nul
goto wait_gone
:gone
echo uninstall.cmd: service %SERVICE% removed
exit /b 0

:not_installed
echo uninstall.cmd: service %SERVICE% is not installed, nothing to do
exit /b 0
:uninstall_failed
>&2 echo uninstall.cmd: zel-tun-helper.exe --uninstall failed, see the error above
exit /b 4
:still_registered
>&2 echo uninstall.cmd: service %SERVICE% is still registered after %ZEL_WAIT_SECONDS% s: a program holds it open (close the Services console)
exit /b 5
:no_brand
>&2 echo uninstall.cmd: the brand sidecar beside this script cannot be read, so the service's name is unknown: see "%~dp0zel-tun-ctl.exe" brand
exit /b 8
