@echo off
rem Installs zel-tun-helper.exe from this folder as the helper's service and
rem waits until it answers ping. Run as administrator, from the folder the
rem service will run from (one only administrators can change).
rem   ZEL_WAIT_SECONDS   how long to wait for the helper (default 60)
rem Exit 0: installed and answering. Otherwise one line on standard error:
rem   3 already installed   4 --install failed   5 no answer (installation removed again)
rem   8 the brand sidecar beside it cannot be read
setlocal EnableExtensions
set "HERE=%~dp0"
if not defined ZEL_WAIT_SECONDS set "ZEL_WAIT_SECONDS=60"
rem The service's name, as the helper beside this script takes it from the
rem brand sidecar there (zel-tun-ctl brand).
set "SERVICE="
for /f "tokens=1,* delims==" %%a in ('call "%~dp0zel-tun-ctl.exe" brand 2^>nul') do if "%%a"=="serviceName" set "SERVICE=%%b"
if not defined SERVICE goto no_brand

sc query "%SERVICE%" >nul 2>&1
if not errorlevel 1 goto installed_already
"%HERE%zel-tun-helper.exe" --install
if errorlevel 1 goto install_failed
"%HERE%zel-tun-ctl.exe" wait --timeout %ZEL_WAIT_SECONDS%000 >nul 2>&1
if errorlevel 1 goto no_answer
echo install.cmd: service %SERVICE% installed and answering
exit /b 0

:installed_already
>&2 echo install.cmd: service %SERVICE% is already installed: run upgrade.cmd to replace the program, or uninstall.cmd first
exit /b 3
:install_failed
>&2 echo install.cmd: zel-tun-helper.exe --install failed, see the error above
exit /b 4
:no_answer
rem Nothing half-made is left: a second run starts from scratch.
"%HERE%zel-tun-helper.exe" --uninstall >nul 2>&1
>&2 echo install.cmd: the helper did not answer ping within %ZEL_WAIT_SECONDS% s and was uninstalled again: see its log (zel-tun-ctl logs)
exit /b 5
:no_brand
>&2 echo install.cmd: the brand sidecar beside this script cannot be read, so the service's name is unknown: see "%~dp0zel-tun-ctl.exe" brand
exit /b 8
