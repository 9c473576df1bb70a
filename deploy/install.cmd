@echo off
rem Installs zel-tun-helper.exe from this folder as the helper's service and
rem waits until it answers ping. Run as administrator, from the folder the
rem service will run from (one only administrators can change).
rem   ZEL_SERVICE_NAME   the brand's serviceName (default ZELTunHelper_nimbrook)
rem   ZEL_WAIT_SECONDS   how long to wait for the helper (default 60)
rem Exit 0: installed and answering. Otherwise one line on standard error:
rem   3 already installed   4 --install failed   5 no answer (installation removed again)
setlocal EnableExtensions
set "HERE=%~dp0"
if not defined ZEL_SERVICE_NAME set "ZEL_SERVICE_NAME=ZELTunHelper_nimbrook"
if not defined ZEL_WAIT_SECONDS set "ZEL_WAIT_SECONDS=60"

sc query "%ZEL_SERVICE_NAME%" >nul 2>&1
if not errorlevel 1 goto installed_already
"%HERE%zel-tun-helper.exe" --install
if errorlevel 1 goto install_failed
"%HERE%zel-tun-ctl.exe" wait --timeout %ZEL_WAIT_SECONDS%000 >nul 2>&1
if errorlevel 1 goto no_answer
echo install.cmd: service %ZEL_SERVICE_NAME% installed and answering
exit /b 0

:installed_already
>&2 echo install.cmd: service %ZEL_SERVICE_NAME% is already installed: run upgrade.cmd to replace the program, or uninstall.cmd first
exit /b 3
:install_failed
>&2 echo install.cmd: zel-tun-helper.exe --install failed, see the error above
exit /b 4
:no_answer
rem Nothing half-made is left: a second run starts from scratch.
"%HERE%zel-tun-helper.exe" --uninstall >nul 2>&1
>&2 echo install.cmd: the helper did not answer ping within %ZEL_WAIT_SECONDS% s and was uninstalled again: see its log (zel-tun-ctl logs)
exit /b 5
