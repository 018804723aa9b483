"""The engine's mods. The stand-in knows one mod, "sys_simulation", which
installs the paper-trading broker on the environment."""
from tnquant.mod.simulation import Broker, SimulationBroker


class ModHandler(object):
    def __init__(self):
        self._env = None

    def set_env(self, env):
        self._env = env

    def start_up(self):
        """Starts the mods that ``env.config.mod`` enables. The simulation mod
        installs a broker whose state can be restored (``set_state_conf``)
        when its ``persist_orders`` is true, a plain one otherwise."""
        mods = getattr(self._env.config, "mod", None)
        for name, conf in (vars(mods).items() if mods is not None else ()):
            if not conf.enabled:
                continue
            if name != "sys_simulation":
                raise ValueError("unknown mod: %s" % name)
            broker_class = SimulationBroker if conf.persist_orders else Broker
            self._env.set_broker(broker_class(self._env))
