import LinearProgress from '@mui/material/LinearProgress';
import StatusColumn from './StatusColumn';

export default function LaunchingScreen() {
  return (
    <StatusColumn heading="Launching...">
      <LinearProgress />
    </StatusColumn>
  );
}
